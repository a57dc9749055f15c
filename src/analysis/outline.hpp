// The outline that `vorel show` prints: one line per node with its start (from the root's
// start), its span and its share, indented by level, names escaped for the terminal.
#pragma once

#include <cstdint>

#include "analysis/profile.hpp"
#include "analysis/sink.hpp"

namespace vorel::analysis {

struct OutlineOptions {
    int64_t max_depth = -1;   // levels below the root to show; < 0 for all
    double min_share = -1.0;  // percent; children under it are summed up in one line; < 0: none
    bool of_root = false;     // shares of the root's span instead of the parent's
    bool hot = false;         // expand only the child with the longest span, level by level
};

void write_outline(const Profile& profile, const OutlineOptions& options, Sink& sink);

}  // namespace vorel::analysis
