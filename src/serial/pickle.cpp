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

std::vector<std::string_view> split_string(std::string_view text, std::string_view delimiter,
                                           int32_t max_splits) {
    // At most `max_splits` delimiters are consumed; the part after the last one stays whole.
    // Empty fields stay, and a trailing delimiter gives a trailing empty field.
    std::vector<std::string_view> parts;
    if (text.empty()) {
        return parts;
    }
    if (delimiter.empty()) {
        parts.push_back(text);
        return parts;
    }
    std::string_view rest = text;
    int32_t splits = 0;
    while (true) {
        const size_t at = rest.find(delimiter);
        if (at == std::string_view::npos) {
            parts.push_back(rest);
            rest = std::string_view();
        } else {
            parts.push_back(rest.substr(0, at));
            rest.remove_prefix(at + delimiter.size());
            if (rest.empty()) {
                parts.emplace_back();
            }
        }
        ++splits;
        if (splits == max_splits) {
            if (!rest.empty()) {
                parts.push_back(rest);
            }
            break;
        }
        if (rest.empty()) {
            break;
        }
    }
    return parts;
}

}  // namespace vorel
