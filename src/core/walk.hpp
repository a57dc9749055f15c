// The one way to visit a subtree: iterative pre-order, safe on any shape Python can build.
//
// - No recursion on the C stack, so a million-deep chain walks like a short one.
// - Children are visited oldest first.
// - A node reached again while it is still on the current path means the children form a cycle
//   (made with append, nodes or add_child); the walk raises ValueError instead of looping.
//   Nodes shared by several parents (DAGs) are simply visited once per parent.
// - The callbacks must not run Python code or change any children list: the walk follows raw
//   pointers and keeps marks in the nodes on its path. Work that needs Python (str() of an
//   `extra`) is collected during the walk and done after it returns.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/node.hpp"

namespace vorel {

struct CycleError : std::invalid_argument {
    CycleError() : std::invalid_argument("the nodes form a cycle: a node is its own descendant") {}
};

// The nodes of the current path carry `mark`; this clears them however the walk ends.
class PathMarks {
public:
    explicit PathMarks(uint32_t mark) : mark_(mark) {}
    PathMarks(const PathMarks&) = delete;
    PathMarks& operator=(const PathMarks&) = delete;
    ~PathMarks() {
        for (Node* node : path_) {
            node->clear_mark(mark_);
        }
    }

    // Marks `node` as the deepest node of the path; CycleError if it is on the path already.
    void push(Node& node) {
        if (node.marked(mark_)) {
            throw CycleError();
        }
        path_.push_back(&node);
        node.set_mark(mark_);
    }
    Node& pop() {
        Node* node = path_.back();
        path_.pop_back();
        node->clear_mark(mark_);
        return *node;
    }
    const Node* deepest() const { return path_.empty() ? nullptr : path_.back(); }
    bool empty() const { return path_.empty(); }

private:
    uint32_t mark_;
    std::vector<Node*> path_;
};

// enter(const Node& node, const Node* parent) runs when a node is reached (parent is null for
// the start node); leave(const Node& node) runs after all of its children were walked.
template <class Enter, class Leave>
void walk_tree(Node& start, Enter&& enter, Leave&& leave) {
    // Nodes still to enter, and (low bit set) nodes to leave, as a stack.
    std::vector<uintptr_t> pending{reinterpret_cast<uintptr_t>(&start)};
    PathMarks path(Node::kMarkA);
    while (!pending.empty()) {
        const uintptr_t item = pending.back();
        pending.pop_back();
        if (item & 1u) {
            leave(static_cast<const Node&>(path.pop()));
            continue;
        }
        Node& node = *reinterpret_cast<Node*>(item);
        const Node* parent = path.deepest();
        path.push(node);
        enter(static_cast<const Node&>(node), parent);
        pending.push_back(item | 1u);
        // Newest first onto the stack, so that the oldest child is entered first.
        for (const ChildCell* cell = node.newest_cell(); cell != nullptr; cell = cell->next) {
            pending.push_back(reinterpret_cast<uintptr_t>(cell->child));
        }
    }
}

}  // namespace vorel
