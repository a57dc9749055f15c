#include "core/owned.hpp"

#include <cstddef>

namespace vorel {

namespace {

// The walk's path: the next cell to look at on each level. The collector runs traversals one
// at a time (with the GIL held), so one buffer serves them all. It is static so that a
// traversal never allocates; its pages are touched only as deep as walks go.
constexpr size_t kMaxDepth = size_t{1} << 20;
const ChildCell* g_path[kMaxDepth];

// Whether `child`, reached through one cell of an owned node, is owned too: that cell is its
// only holder, besides (marks of visit_owned_dicts(Tree)) one entry of the tree's stack.
bool owned_child(const Node& child) {
    if (!child.marked(Node::kMarkA)) {
        return child.holders() == 1;
    }
    return !child.marked(Node::kMarkB) && child.holders() == 2;
}

int visit_dict(const Node& node, int (*visit)(PyObjectRef, void*), void* arg) {
    PyObjectRef dict = node.extra.get();
    return dict != nullptr ? visit(dict, arg) : 0;
}

// Visits `top` (owned) and every owned node below it.
int visit_region(const Node& top, int (*visit)(PyObjectRef, void*), void* arg) {
    if (int stop = visit_dict(top, visit, arg)) {
        return stop;
    }
    size_t depth = 0;
    g_path[0] = top.newest_cell();
    for (;;) {
        const ChildCell* cell = g_path[depth];
        if (cell == nullptr) {
            if (depth == 0) {
                return 0;
            }
            --depth;
            continue;
        }
        g_path[depth] = cell->next;
        const Node& child = *cell->child;
        if (!owned_child(child)) {
            continue;
        }
        if (int stop = visit_dict(child, visit, arg)) {
            return stop;
        }
        if (child.has_children() && depth + 1 < kMaxDepth) {
            g_path[++depth] = child.newest_cell();
        }
    }
}

}  // namespace

int visit_owned_dicts(const Tree& tree, int (*visit)(PyObjectRef, void*), void* arg) {
    Node* root = tree.root.get();
    if (root == nullptr) {
        return 0;
    }
    // How often the tree itself holds each node: the root field and the stack entries. Stack
    // nodes other than the root get mark A when the stack holds them once, and B as well when
    // it holds them more than once (such nodes are then left unvisited).
    uint32_t root_holds = 1;
    for (const NodeRef& entry : tree.stk) {
        Node& node = *entry;
        if (&node == root) {
            ++root_holds;
        } else if (node.marked(Node::kMarkA)) {
            node.set_mark(Node::kMarkB);
        } else {
            node.set_mark(Node::kMarkA);
        }
    }
    const int stop = root->holders() == root_holds ? visit_region(*root, visit, arg) : 0;
    for (const NodeRef& entry : tree.stk) {
        entry->clear_mark(Node::kMarkA);
        entry->clear_mark(Node::kMarkB);
    }
    return stop;
}

int visit_owned_dicts(const Node& node, int (*visit)(PyObjectRef, void*), void* arg) {
    return node.holders() == 1 ? visit_region(node, visit, arg) : 0;
}

}  // namespace vorel
