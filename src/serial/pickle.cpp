#include "serial/pickle.hpp"

#include <stdexcept>

namespace vorel {

namespace {
[[noreturn]] void not_built() { throw std::runtime_error("serialization: not built yet"); }
}  // namespace

std::string write_node_text(const NodePtr&, bool) { not_built(); }
std::string write_tree_text(const Tree&) { not_built(); }
NodePtr read_node_text(std::string_view) { not_built(); }
std::shared_ptr<Tree> read_tree_text(std::string_view) { not_built(); }
void read_tree_text_into(Tree&, std::string_view) { not_built(); }

}  // namespace vorel
