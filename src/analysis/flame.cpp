/*
 * Walks a merged call tree in pre-order to produce collapsed stack lines or positioned flame graph
 * frames. Both walks use an explicit stack instead of recursion, so deep call trees do not use up
 * the thread's stack. Children are pushed in reverse, which makes them come off in first-met
 * order.
 */
#include "analysis/flame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "analysis/text.hpp"

namespace vorel::analysis {

namespace {
constexpr double kInt64End = 9223372036854775808.0;  // 2^63, the first double past int64
}  // namespace

void write_folded(const CallTree& tree, double scale, Sink& sink) {
    const std::vector<CallNode>& nodes = tree.nodes();
    std::string path;
    // Entries: a node to visit, and the length of `path` to go back to before it.
    std::vector<std::pair<Index, size_t>> stack;
    for (Index child = nodes[0].first_child; child != kNone; child = nodes[child].next_sibling) {
        stack.emplace_back(child, 0);
    }
    std::reverse(stack.begin(), stack.end());
    std::vector<Index> children;
    while (!stack.empty()) {
        const auto [index, keep] = stack.back();
        stack.pop_back();
        const CallNode& node = nodes[index];
        // All entries share one path string, cut back to the parent's length: after `a;b`, a
        // sibling of b has keep 1, so the path returns to `a` and grows to `a;c`.
        path.resize(keep);
        if (keep > 0) {
            path += ';';
        }
        append_printable(path, tree.name(node.name), true);
        const double value = std::nearbyint(node.self * scale);
        // Nodes that round to 0 write no line, but their children are still visited.
        if (value >= 1.0) {
            std::string& out = sink.buffer();
            out += path;
            out += ' ';
            // Self times too large for int64 (absurd times in a damaged or made-up text) are
            // written as its largest value.
            append_int(out, value < kInt64End ? static_cast<int64_t>(value)
                                              : std::numeric_limits<int64_t>::max());
            out += '\n';
            sink.maybe_flush();
        }
        children.clear();
        for (Index child = node.first_child; child != kNone; child = nodes[child].next_sibling) {
            children.push_back(child);
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.emplace_back(*it, path.size());
        }
    }
    sink.flush();
}

std::vector<Frame> layout_frames(const CallTree& tree, double min_width, const CallTree* baseline) {
    const std::vector<CallNode>& nodes = tree.nodes();
    std::vector<Frame> frames;
    const Index base_root = baseline != nullptr ? 0 : kNone;
    // The negated comparisons also turn away a NaN total, not only an empty or too narrow root.
    if (!(nodes[0].total >= min_width) || !(nodes[0].total > 0.0)) {
        return frames;
    }
    std::vector<Frame> stack{Frame{0, 0, 0.0, nodes[0].total, base_root}};
    std::vector<Frame> children;
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        frames.push_back(frame);
        const CallNode& node = nodes[frame.node];
        // Children that together outgrow their parent (overlapping tasks) share its width.
        double sum = 0.0;
        for (Index child = node.first_child; child != kNone; child = nodes[child].next_sibling) {
            sum += nodes[child].total;
        }
        // Children with totals 8 and 12 in a frame 10 wide get the factor 0.5 and widths 4 and 6.
        const double shrink = sum > frame.width && sum > 0.0 ? frame.width / sum : 1.0;
        children.clear();
        double x = frame.x;
        for (Index child = node.first_child; child != kNone; child = nodes[child].next_sibling) {
            const double width = nodes[child].total * shrink;
            if (width >= min_width && width > 0.0) {
                // Name ids differ between trees, so the name's text is looked up in the baseline.
                // Once a path is missing there, everything below it stays kNone.
                const Index base =
                    baseline != nullptr && frame.baseline != kNone
                        ? baseline->find_child(frame.baseline,
                                               baseline->find_name(tree.name(nodes[child].name)))
                        : kNone;
                children.push_back(Frame{child, frame.depth + 1, x, width, base});
            }
            // Also advances past children left out, so the others keep their place and a gap shows
            // the missing time.
            x += width;
        }
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return frames;
}

}  // namespace vorel::analysis
