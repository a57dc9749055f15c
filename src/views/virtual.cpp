#include "views/virtual.hpp"

#include <cmath>
#include <limits>

#include "core/walk.hpp"

namespace vorel {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

bool is_virtual_node(const Node& node) {
    return (node.start == kInf && node.end == kInf) || (node.start == -kInf && node.end == kInf) ||
           (node.start == kInf && node.end == -kInf);
}

NodePtr consolidate(NodePtr node) {
    // Descend a chain of single virtual children. A chain that comes back to one of its own
    // nodes (made with append) stops where it would repeat.
    const NodePtr top = node;
    const uint32_t id = next_walk_id();
    while (is_virtual_node(*node) && node->nodes.size() == 1 &&
           is_virtual_node(*node->nodes.front()) && node->nodes.front()->walk_mark != id) {
        node->walk_mark = id;
        node = node->nodes.front();
    }
    // Clear the marks again: walk ids wrap around, and a stale mark would then look like a
    // cycle to a later walk.
    for (Node* marked = top.get(); marked->walk_mark == id; marked = marked->nodes.front().get()) {
        marked->walk_mark = 0;
    }
    if (is_virtual_node(*node) && !node->nodes.empty()) {
        for (const NodePtr& child : node->nodes) {
            if (std::isinf(node->start)) {
                node->start = child->start;
            } else if (node->start > child->start) {
                node->start = child->start;
            }
            if (std::isinf(node->end)) {
                node->end = child->end;
            } else if (child->end > node->end) {
                node->end = child->end;
            }
        }
    }
    return node;
}

}  // namespace vorel
