// One-line text forms of nodes and trees, and the printf-style formatter they share with DOT.
#pragma once

#include <string>

#include "core/node.hpp"
#include "core/tree.hpp"

namespace vorel {

// printf-style formatting into a string of exactly the needed length.
// Throws std::runtime_error("Error during formatting.") when the formatter reports an error.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string node_text_form(const Node& node);
std::string tree_text_form(const Tree& tree);

}  // namespace vorel
