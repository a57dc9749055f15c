// Node: one interval of the n-ary interval tree.
//
// Nodes are always held through std::shared_ptr: by their Python object, by the children lists
// of other nodes, and by a tree's root and stack. The `extra` dictionary is the one Python
// object the core holds (see extra.hpp).
//
// Invariant: children lists never hold empty references (the bindings refuse None), so walks
// need no null checks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/extra.hpp"
#include "core/pool.hpp"

namespace vorel {

struct Node;
using NodePtr = std::shared_ptr<Node>;
using NodeList = std::list<NodePtr, PoolAllocator<NodePtr>>;

struct Node {
    uint32_t nid = 0;
    // The id of the walk that has this node on its current path, 0 when none (see walk.hpp).
    // Lives in the padding after `nid`, so it costs no memory.
    mutable uint32_t walk_mark = 0;
    std::string name;
    double start = 0.0;
    double end = 0.0;
    Extra extra;
    NodeList nodes;

    // Throws std::runtime_error("name cannot contain comma") for a name holding ','.
    Node(std::string name, double start, double end, Extra extra);
    Node(const Node& other) = default;
    Node& operator=(const Node& other) = default;
    Node(Node&& other) noexcept = default;
    Node& operator=(Node&& other) noexcept = default;
    // Releases the whole subtree without recursing once per level.
    ~Node();

    double span() const { return end - start; }

    // Links the very node given (no copy, no cycle check).
    void append(NodePtr child);
    // Links a shallow copy: own name/bounds/nid 0, shared dictionary and children.
    void add_child(const Node& source);
    // Replaces the children by the given references, in order.
    void set_children(NodeList children);
};

// Bumped by every change of any children list. A walk that calls back into Python compares it
// before and after the call: Python code may restructure the tree under the walk's feet, and
// the walk must then stop instead of following list iterators that may be gone.
extern uint64_t g_structure_epoch;

inline void note_structure_change() { ++g_structure_epoch; }

// Empties `nodes`, destroying every node that nobody else holds, without recursion.
void release_nodes(NodeList& nodes);

// Builds a node, checking the name like the Python constructor does.
NodePtr make_node(std::string name, double start, double end, Extra extra);
// A virtual node: name "None", both bounds +inf, nid 0, a dictionary of its own, no children.
NodePtr make_virtual_node();
// A temporary node: empty name, bounds 0.0, nid 0, a dictionary of its own, no children.
NodePtr make_tmp_node();

}  // namespace vorel
