// What a holder owns alone: the part of the node graph that dies with it.
//
// Python's garbage collector finds cycles by counting, for every object, the references that
// other tracked objects report holding (their tp_traverse). A reference may be reported once,
// and only by an object that really holds it; a reference reported twice, or by an object that
// would not drop it when it dies, makes the collector free objects that are still in use.
//
// Nodes are no Python objects, and one node may sit in several trees, children lists and
// Python variables at once. So the Python objects report the dictionaries of exactly those
// nodes that they hold alone: a node is owned by a tree (or by a Node object) when all of its
// holders are the tree itself (its root and stack entries) or cells of nodes that the tree owns.
// Every other node is reported by nobody: cycles through a shared node are not collected, but
// nothing in use is ever freed. Since an owned node has exactly one holder outside the tree's
// root and stack, the owned part is a tree, walked without repetition and without end.
#pragma once

#include "core/tree.hpp"

namespace vorel {

// Calls visit(dict, arg) for the dictionary of every node that `tree` owns, and stops at the
// first non-zero result, which it returns (the contract of tp_traverse). Runs no Python code and
// allocates nothing. Nodes deeper than about a million levels below the root are not visited.
int visit_owned_dicts(const Tree& tree, int (*visit)(PyObjectRef, void*), void* arg);
// The same for a node held by one Python object: nothing unless that object is its only holder.
int visit_owned_dicts(const Node& node, int (*visit)(PyObjectRef, void*), void* arg);

}  // namespace vorel
