// Graphviz DOT rendering of a tree.
#pragma once

#include <string>
#include <string_view>

#include "core/tree.hpp"

namespace vorel {

// Draws the tree left to right; tree nodes that share a name are one drawn node.
// Throws std::invalid_argument for a tree without a root, CycleError for a cycle.
std::string to_dot_string(const Tree& tree, std::string_view node_shape);

}  // namespace vorel
