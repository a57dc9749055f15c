// The node, tree and forest texts: writers, readers and the pieces they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.hpp"
#include "core/tree.hpp"

namespace vorel {

struct ForestStats;

// "n1*" followed by the record of `node` (nothing for a null node). A name holding one of ",[]$"
// is refused with std::invalid_argument, and one that is not valid UTF-8 with the interpreter's
// UnicodeDecodeError, since neither would read back.
std::string write_node_text(Node* node);
// The tree text ("t1^..."); refuses a null root and fields that would not read back.
std::string write_tree_text(const Tree& tree);
// Whether the node texts of `a` and `b` (null for none) are equal, names that could not be
// written included.
bool node_texts_equal(Node* a, Node* b);
// Tree equality: equal header fields, equal printed `extra`, equal node texts of the roots.
bool trees_equal(const Tree& a, const Tree& b);
NodeRef read_node_text(std::string_view text);
std::shared_ptr<Tree> read_tree_text(std::string_view text);
// Reads a tree text into `tree`, all or nothing.
void read_tree_text_into(Tree& tree, std::string_view text);

std::string write_forest_text(const ForestStats& stats);
ForestStats read_forest_text(std::string_view text);

// Splits at most `max_splits` times; see the reader's notes in pickle.cpp.
std::vector<std::string_view> split_string(std::string_view text, std::string_view delimiter,
                                           int32_t max_splits);

}  // namespace vorel
