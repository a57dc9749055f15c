#include "forest/names.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/core_api.hpp"
#include "core/walk.hpp"
#include "serial/tree_writer.hpp"
#include "util/field_escapes.hpp"

namespace py = pybind11;

namespace vorel::forest {

namespace {

// Characters that end a text field somewhere in the tree text.
constexpr std::string_view kNameEnds = ",[]$";
constexpr std::string_view kTidEnds = ",^";
constexpr std::string_view kTagEnds = ",";

bool holds_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

// Whether `text` may hold an escape; unescape() then undoes them.
bool escaped(std::string_view text) { return text.find('%') != std::string_view::npos; }

void unescape(std::string& text) {
    if (escaped(text)) {
        text = unescape_field(text);
    }
}

// Pre-order walk that visits a node once per parent, like the core's writer, and refuses
// cycles with ValueError. `visit(node, depth)` must not run Python code: the children lists it
// walks must not change under it.
template <class Visit>
void walk(Node& start, Visit&& visit) {
    size_t depth = 0;
    walk_tree(
        start, [&](const Node& node, const Node*) { visit(node, depth++); },
        [&](const Node&) { --depth; });
}

// The extra record: characters of str(extra), "#", str(extra); "0#" for an empty dictionary.
// An empty handle stands for an empty dictionary.
void append_extra(TreeWriter& out, PyObject* dict) {
    if (dict == nullptr || (PyDict_Check(dict) && PyDict_GET_SIZE(dict) == 0)) {
        out.no_extra();
        return;
    }
    const auto keep = py::reinterpret_borrow<py::object>(dict);
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(dict));
    if (!text) {
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    out.extra(std::string_view(data, static_cast<size_t>(size)),
              static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

std::string escaped_field(std::string_view field) {
    std::string out;
    append_field_escaped(out, field);
    return out;
}

}  // namespace

bool needs_escape(const Tree& tree) {
    if (holds_any(tree.tid, kTidEnds) || holds_any(tree.tag, kTagEnds)) {
        return true;
    }
    bool found = false;
    if (tree.root) {
        walk(*tree.root,
             [&](const Node& node, size_t) { found = found || holds_any(node.name(), kNameEnds); });
    }
    return found;
}

std::string escaped_tree_text(const Tree& tree) {
    if (!tree.root) {
        throw py::value_error("a tree whose root is None cannot be serialized");
    }
    // What the records need is taken first, the dictionaries held: str() of a dictionary below
    // may run Python code that changes children lists, which must not happen while they are
    // walked.
    struct Record {
        std::string name;
        double start;
        double end;
        uint32_t nid;
        py::object extra;
        size_t depth;
    };
    std::vector<Record> nodes;
    walk(*tree.root, [&](const Node& node, size_t depth) {
        nodes.push_back(Record{std::string(node.name()), node.start, node.end, node.nid,
                               py::reinterpret_borrow<py::object>(node.extra.get()), depth});
    });

    TreeWriter out;
    out.tree_fields(escaped_field(tree.tid), escaped_field(tree.tag), tree.mode, tree.count,
                    tree.depth, tree.monotonic, tree.zin_threshold);
    append_extra(out, tree.extra.get());
    out.root_follows();
    size_t open = 0;  // records opened and not yet closed
    std::string name;
    for (const Record& node : nodes) {
        if (open > node.depth) {
            out.close(open - node.depth);
            open = node.depth;
        }
        ++open;
        name.clear();
        append_field_escaped(name, node.name);
        out.open(name, node.start, node.end, node.nid);
        append_extra(out, node.extra.ptr());
    }
    out.close(open);
    return out.take();
}

void unescape_tree(Tree& tree) {
    unescape(tree.tid);
    unescape(tree.tag);
    if (!tree.root) {
        return;
    }
    // Names are interned by the core, so renaming goes through its table (core_api.hpp).
    std::vector<Node*> renamed;
    walk(*tree.root, [&](const Node& node, size_t) {
        if (escaped(node.name())) {
            renamed.push_back(const_cast<Node*>(&node));
        }
    });
    const auto* core = static_cast<const CoreApi*>(py::get_shared_data(kCoreApiKey));
    for (Node* node : renamed) {
        std::string name(node->name());
        unescape(name);
        if (!core->rename_node(*node, name)) {
            throw py::error_already_set();
        }
    }
}

}  // namespace vorel::forest
