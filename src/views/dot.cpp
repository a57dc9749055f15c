#include "views/dot.hpp"

#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/walk.hpp"
#include "views/text_form.hpp"

namespace vorel {

namespace {

// One drawn node: every tree node of this name.
struct DrawnNode {
    // The name as written: the text before any NUL, which is where a C string would end.
    std::string_view written;
    // Length of `written` once '"' and '\' are escaped.
    size_t escaped_size;
    // Names beginning with "None" are virtual roots and are drawn as "+".
    bool is_plus;
};

struct Edge {
    uint32_t parent;
    uint32_t child;
};

bool begins_with_none(std::string_view name) {
    return name.size() >= 4 && std::memcmp(name.data(), "None", 4) == 0;
}

// Quoted DOT strings only give a meaning to \" and to a backslash before a quote, so escaping
// these two characters keeps every name intact and every quote closed.
void append_escaped(std::string& out, const DrawnNode& node) {
    if (node.escaped_size == node.written.size()) {
        out.append(node.written);
        return;
    }
    for (const char c : node.written) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

// Inside a record label, braces, bars and angle brackets lay out fields and ports; a backslash
// makes them plain characters, so names such as "<listcomp>" or "a|b" are shown as they are.
void append_record_escaped(std::string& out, const DrawnNode& node) {
    for (const char c : node.written) {
        if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '<' || c == '>' || c == '|') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

void append_quoted(std::string& out, const DrawnNode& node) {
    if (node.is_plus) {
        out.append("\"+\"");
        return;
    }
    out.push_back('"');
    append_escaped(out, node);
    out.push_back('"');
}

constexpr std::string_view kPlusDeclaration =
    "\t\"+\" [shape=\"doublecircle\" color=\"orange\" style=\"filled\" fillcolor=\"green\"]";

}  // namespace

std::string to_dot_string(const Tree& tree, std::string_view node_shape) {
    if (!tree.root) {
        throw std::invalid_argument("cannot render a tree whose root is None");
    }

    // Names are borrowed from the nodes: nothing in the walk runs Python code, so every node
    // stays alive and unchanged until the text is written.
    std::vector<DrawnNode> drawn;
    // Names are interned: one name, one pointer (the empty name is null).
    std::unordered_map<const Name*, uint32_t> index_of;
    std::vector<Edge> edges;
    std::vector<uint32_t> path;  // drawn index of each node on the walker's current path
    uint32_t longest = 0;        // the root's name keeps the place until a leaf beats it
    double longest_span = -2147483648.0;

    walk_tree(
        *tree.root,
        [&](const Node& node, const Node* parent) {
            auto [it, inserted] =
                index_of.try_emplace(node.name_ref().get(), static_cast<uint32_t>(drawn.size()));
            if (inserted) {
                const std::string_view name = node.name();
                const size_t written = std::strlen(node.name_c_str());
                size_t escaped = written;
                for (size_t i = 0; i < written; ++i) {
                    escaped += name[i] == '"' || name[i] == '\\';
                }
                drawn.push_back(
                    {std::string_view(name.data(), written), escaped, begins_with_none(name)});
            }
            const uint32_t index = it->second;
            if (parent != nullptr) {
                edges.push_back({path.back(), index});
            }
            if (!node.has_children()) {
                const double span = node.end - node.start;
                if (span > longest_span) {
                    longest_span = span;
                    longest = index;
                }
            }
            path.push_back(index);
        },
        [&](const Node&) { path.pop_back(); });

    // Group the edges by parent name, groups in the order their first edge was met, each group
    // in the order its edges were met (a stable counting sort).
    const uint32_t no_group = UINT32_MAX;
    std::vector<uint32_t> group_of(drawn.size(), no_group);
    std::vector<size_t> group_start;  // per group: first slot, later the next free slot
    for (const Edge& edge : edges) {
        if (group_of[edge.parent] == no_group) {
            group_of[edge.parent] = static_cast<uint32_t>(group_start.size());
            group_start.push_back(0);
        }
        ++group_start[group_of[edge.parent]];
    }
    size_t slot = 0;
    for (size_t& start : group_start) {
        const size_t size = start;
        start = slot;
        slot += size;
    }
    std::vector<Edge> grouped(edges.size());
    for (const Edge& edge : edges) {
        grouped[group_start[group_of[edge.parent]]++] = edge;
    }
    edges.clear();
    edges.shrink_to_fit();

    const DrawnNode& leaf = drawn[longest];
    std::string label;
    if (!leaf.is_plus) {
        std::string escaped;
        append_record_escaped(escaped, leaf);
        label = format_string(
            "[shape=record color=green style=filled fillcolor=yellow label=\"%s | %.6f \"]",
            escaped.c_str(), longest_span);
    }
    const std::string shape(node_shape);
    const std::string defaults = format_string(
        "\tnode [shape=%s margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
        "\tedge [fontsize=8]\n\trankdir=LR\n\n",
        shape.c_str());

    // Each edge line is the parent's left part and the child's right part, both made once per
    // name; the text is then sized exactly and filled with plain copies.
    struct Piece {
        size_t offset;
        size_t size;
    };
    std::string pieces;
    std::vector<Piece> left(drawn.size());
    std::vector<Piece> right(drawn.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        size_t offset = pieces.size();
        pieces.push_back('\t');
        append_quoted(pieces, drawn[i]);
        pieces.append(" -> ");
        left[i] = {offset, pieces.size() - offset};
        offset = pieces.size();
        // Only the parent side stands for a virtual root; a child is always written by name.
        pieces.push_back('"');
        append_escaped(pieces, drawn[i]);
        pieces.append("\";\n");
        right[i] = {offset, pieces.size() - offset};
    }

    size_t size = 14 + defaults.size() + label.size() + 1;
    for (size_t i = 0; i < drawn.size(); ++i) {
        size += drawn[i].is_plus ? kPlusDeclaration.size() + 2 : right[i].size + 1;
    }
    for (const Edge& edge : grouped) {
        size += left[edge.parent].size + right[edge.child].size;
    }

    std::string out;
    out.reserve(size);
    out.append("digraph tree{\n");
    out.append(defaults);
    for (uint32_t i = 0; i < drawn.size(); ++i) {
        if (drawn[i].is_plus) {
            out.append(kPlusDeclaration);
        } else {
            out.push_back('\t');
            append_quoted(out, drawn[i]);
            if (i == longest) {
                out.append(label);
            }
        }
        out.append(";\n");
    }
    const size_t edges_at = out.size();
    out.resize(size - 1);
    char* cursor = out.data() + edges_at;
    for (const Edge& edge : grouped) {
        const Piece& from = left[edge.parent];
        const Piece& to = right[edge.child];
        std::memcpy(cursor, pieces.data() + from.offset, from.size);
        cursor += from.size;
        std::memcpy(cursor, pieces.data() + to.offset, to.size);
        cursor += to.size;
    }
    out.push_back('}');
    return out;
}

}  // namespace vorel
