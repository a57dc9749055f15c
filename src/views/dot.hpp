// Graphviz DOT rendering of a tree.
#pragma once

#include <string>

#include "core/tree.hpp"

namespace vorel {

std::string to_dot_string(const Tree& tree, const std::string& node_shape);

}  // namespace vorel
