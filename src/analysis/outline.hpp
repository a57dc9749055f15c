// The outline that `vorel show` prints: one line per node with its start (from the root's
// start), its span and its share, indented by level, names escaped for the terminal.
//
// A line needs what comes later in the text (a virtual node spans its children, the hot path is
// known once every sibling was seen), so the outline reads the text more than once: a first pass
// gathers the bounds of virtual nodes and the number of nodes at each level, `hot` takes one more
// to find the hot path, and the last pass prints. Each pass keeps no more than the tree's depth,
// its virtual nodes and the hot path.
#pragma once

#include <cstdint>
#include <functional>

#include "analysis/reader.hpp"
#include "analysis/sink.hpp"

namespace vorel::analysis {

struct OutlineOptions {
    int64_t max_depth = -1;   // levels below the root to show; < 0 for all
    double min_share = -1.0;  // percent; children under it are summed up in one line; < 0: none
    bool of_root = false;     // shares of the root's span instead of the parent's
    bool hot = false;         // expand only the child with the longest span, level by level
    // When positive and the tree has more nodes than this, the outline shows as many levels as
    // fit in about this many lines, at most this many children of a node, and says what it left
    // out.
    int64_t bounded_lines = 0;
};

// A new pass over the text: the reader over it, fresh each time.
using OpenPass = std::function<TreeReader&()>;

void write_outline(const OpenPass& open_pass, const OutlineOptions& options, Sink& sink);

}  // namespace vorel::analysis
