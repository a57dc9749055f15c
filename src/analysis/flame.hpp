// Flame graph material from a merged call tree: collapsed stacks, and the frames to draw.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/call_tree.hpp"
#include "analysis/sink.hpp"

namespace vorel::analysis {

// One line per call path with self time: "frame;frame;frame VALUE", VALUE being the self time
// times `scale`, rounded to a whole number (paths that round to 0 are left out). Paths come in
// pre-order, children in the order they were first met.
void write_folded(const CallTree& tree, double scale, Sink& sink);

struct Frame {
    Index node;      // in the call tree; 0 is the root, drawn as the base of the graph
    uint32_t depth;  // 0 for the root
    double x;        // from the left edge, in the tree's time units
    double width;    // the node's total, shrunk when its siblings together exceed their parent
    Index baseline;  // the same path in the baseline tree, or kNone
};

// Frames in pre-order, children laid out left to right in the order they were first met.
// Frames narrower than `min_width` are left out with everything above them. With a baseline,
// each frame names the node of the same call path there (for a differential graph).
std::vector<Frame> layout_frames(const CallTree& tree, double min_width, const CallTree* baseline);

}  // namespace vorel::analysis
