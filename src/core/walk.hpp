// The one way to visit a subtree: iterative pre-order, safe on any shape Python can build.
//
// - No recursion on the C stack, so a million-deep chain walks like a short one.
// - A node reached again while it is still on the current path means the children form a cycle
//   (made with append, nodes or add_child); the walk raises ValueError instead of looping.
//   Nodes shared by several parents (DAGs) are simply visited once per parent.
// - `enter` may call back into Python (str() of an extra dictionary). If that code changes any
//   children list, the walk stops with RuntimeError rather than follow stale iterators.
#pragma once

#include <stdexcept>
#include <vector>

#include "core/node.hpp"

namespace vorel {

struct CycleError : std::invalid_argument {
    CycleError() : std::invalid_argument("the nodes form a cycle: a node is its own descendant") {}
};

uint32_t next_walk_id();
[[noreturn]] void throw_changed_during_walk();

// enter(const Node& node, const Node* parent) runs when a node is reached (parent is null for
// the start node); leave(const Node& node) runs after all of its children were walked.
template <class Enter, class Leave>
void walk_tree(const NodePtr& start, Enter&& enter, Leave&& leave) {
    struct Frame {
        const Node* node;
        NodeList::const_iterator next;
    };
    const NodePtr keep_alive = start;
    const uint32_t id = next_walk_id();
    std::vector<Frame> path;

    auto open = [&](const Node& node, const Node* parent) {
        if (node.walk_mark == id) {
            throw CycleError();
        }
        const uint64_t epoch = g_structure_epoch;
        enter(node, parent);
        if (g_structure_epoch != epoch) {
            throw_changed_during_walk();
        }
        node.walk_mark = id;
        path.push_back(Frame{&node, node.nodes.begin()});
    };

    open(*start, nullptr);
    while (!path.empty()) {
        Frame& top = path.back();
        if (top.next == top.node->nodes.end()) {
            const Node& done = *top.node;
            done.walk_mark = 0;
            path.pop_back();
            leave(done);
            continue;
        }
        const Node& child = **top.next;
        ++top.next;
        open(child, top.node);
    }
}

}  // namespace vorel
