// Virtual nodes (infinite bounds, grouping only), blank temporary objects, consolidation.
#pragma once

#include <memory>

#include "core/node.hpp"
#include "core/tree.hpp"

namespace vorel {

// Name "None", both bounds +inf, nid 0, a new empty dictionary, no children.
NodePtr create_virtual_node();
// Empty name, bounds 0.0, nid 0, a new empty dictionary, no children.
NodePtr create_tmp_node();
// A tree with the constructor defaults and a new empty dictionary.
std::shared_ptr<Tree> create_tmp_tree();

bool is_virtual_node(const Node& node);
// Descends a chain of single virtual children and widens the node reached to its children's
// bounds; returns that node.
NodePtr consolidate(NodePtr node);

// A new empty dictionary; RuntimeError "Could not allocate dict object!" when none can be made.
pybind11::object new_empty_dict();

}  // namespace vorel
