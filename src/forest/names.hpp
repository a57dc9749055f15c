// Names that the tree text cannot carry, and the escaped tree text that carries them.
//
// The tree text has no quoting: a node name ends at ',' and '[', ']' or '$' start or end
// records, a tid ends at ',' or '^', a tag at ','. The forest file stores a tree whose texts
// hold such characters as the tree text of the same tree with every text field escaped: '%'
// and those six characters become '%' and two upper-case hex digits (util/field_escapes.hpp).
// Reading takes the text back with the core's reader and undoes those escapes in place; any
// other '%' is kept as it is.
#pragma once

#include <string>

#include "core/tree.hpp"

namespace vorel::forest {

// Whether the tid, tag or a node name of `tree` holds a character that its tree text cannot
// carry. Raises ValueError if the nodes form a cycle.
bool needs_escape(const Tree& tree);

// The tree text of `tree` with its tid, tag and every node name escaped.
std::string escaped_tree_text(const Tree& tree);

// Undoes the escapes of a tree read from an escaped text, in place.
void unescape_tree(Tree& tree);

}  // namespace vorel::forest
