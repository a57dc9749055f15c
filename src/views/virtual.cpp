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

Node& consolidate(Node& start) {
    // Descend a chain of single virtual children. A chain that comes back to one of its own
    // nodes (made with append) stops where it would repeat.
    Node* node = &start;
    {
        PathMarks chain(Node::kMarkA);
        while (is_virtual_node(*node) && node->has_one_child() &&
               is_virtual_node(*node->oldest_child()) &&
               !node->oldest_child()->marked(Node::kMarkA)) {
            chain.push(*node);
            node = node->oldest_child();
        }
    }
    if (is_virtual_node(*node) && node->has_children()) {
        // Oldest child first.
        for (const NodeRef& child : node->children()) {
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
    return *node;
}

}  // namespace vorel
