// Python class Node.
#include "module/bindings.hpp"

#include "core/owned.hpp"
#include "serial/pickle.hpp"
#include "util/utf8.hpp"
#include "views/text_form.hpp"

namespace vorel {

namespace {

const char* const kNodeDoc = R"doc(
    Node

    Node is a nary interval tree node with the following member variables:
        nid - node id, unique in a tree
        name - node name
        start - start value
        end - end value
        extra - a dictionary of extra information
        nodes - childen of the current node

    When value is time itself, the start and end are timestamps. When value is not time, for instance network traffic, the time stamp can be stored in the extra dictionary.
    )doc";

// A Node object reports the dictionaries of the nodes it holds alone (core/owned.hpp).
int traverse_node(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to that type, so the collector has to be told of it
    // here, even for an instance with no node yet.
    Py_VISIT(Py_TYPE(self));
    NodeRef* holder = holder_of<Node, NodeRef>(self);
    // An instance whose holder was never constructed, or is null, has nothing more to report; 0
    // tells the collector to carry on.
    return holder != nullptr && *holder ? visit_owned_dicts(**holder, visit, arg) : 0;
}

// Drops what the traversal reported: the dictionary and the children of a node it holds alone.
int clear_node(PyObject* self) {
    NodeRef* holder = holder_of<Node, NodeRef>(self);
    // A node with two holders, say this object and a parent's children list, is still in use
    // elsewhere, so it is left untouched; only a count of exactly 1 lets the collector empty it.
    if (holder == nullptr || !*holder || (*holder)->holders() != 1) {
        return 0;
    }
    Node& node = **holder;
    // Moved into a local so that the dictionary is released at return, after the children are
    // dropped, rather than in the middle of the clearing.
    const Extra extra = std::move(node.extra);
    node.set_children({});  // releases the children; allocates nothing
    return 0;
}

}  // namespace

// Called through custom_type_setup, which pybind11 runs before it readies the type, so the flag
// and both slots are in place when Python first sees the class.
void add_gc_slots(PyHeapTypeObject* heap_type, traverseproc traverse, inquiry clear) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverse;
    type->tp_clear = clear;
}

// Takes the list by value and returns the same list if no entry is null. An empty list passes.
std::vector<NodeRef> nodes_without_none(std::vector<NodeRef> nodes, const char* what) {
    for (const NodeRef& node : nodes) {
        if (!node) {
            throw py::type_error(std::string(what) + " must hold Node objects, not None");
        }
    }
    return nodes;
}

py::str utf8_str(std::string_view name) {
    // Strict decoding returns null with the error set on the first bad byte; otherwise it gives a
    // new reference, which the str below takes over without another increment.
    PyObject* text =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// Returns the view it was given, not a copy, so the result lives only as long as the caller's
// bytes. A name such as b"\xff" throws inside utf8_str, before a node is made or renamed.
std::string_view checked_name(std::string_view name) {
    if (!is_valid_utf8(name)) {
        utf8_str(name);  // raises the interpreter's UnicodeDecodeError
    }
    return name;
}

// Binds Node with NodeRef as its holder. Pickling uses the node text as its state: write_node_text
// makes it and read_node_text builds the node again.
void register_node(py::module_& m) {
    py::class_<Node, NodeRef>(m, "Node", kNodeDoc,
                              py::custom_type_setup([](PyHeapTypeObject* type) {
                                  add_gc_slots(type, &traverse_node, &clear_node);
                              }))
        .def(py::init([](std::string_view name, double start, double end, const py::dict& extra) {
                 // The name is the first parameter, so leaving it out means passing the others by
                 // keyword, as in Node(start=0, end=1).
                 return Node::make(checked_name(name), start, end, Extra::borrowed(extra.ptr()));
             }),
             py::arg("name") = "", py::arg("start"), py::arg("end"), py::arg("extra") = py::dict())
        .def("__str__", [](const Node& self) { return node_text_form(self); })
        .def("__repr__", [](const Node& self) { return node_text_form(self); })
        .def_readwrite("nid", &Node::nid)
        .def_property(
            "extra", [](Node& self) { return extra_dict(self.extra); },
            [](Node& self, const py::dict& extra) { self.extra = Extra::borrowed(extra.ptr()); })
        .def_readwrite("start", &Node::start)
        .def_readwrite("end", &Node::end)
        .def_property(
            "nodes", [](const Node& self) { return self.children(); },
            [](Node& self, std::vector<NodeRef> nodes) {
                // The check runs before set_children, so a list holding None raises while the node
                // still has its old children.
                self.set_children(nodes_without_none(std::move(nodes), "nodes"));
            })
        .def_property(
            "name", [](const Node& self) { return utf8_str(self.name()); },
            [](Node& self, std::string_view name) { self.set_name(checked_name(name)); })
        .def("span", &Node::span)
        .def(
            "append",
            [](Node& self, const NodeRef& child) {
                // None arrives as an empty reference, which must be refused before the dereference
                // below.
                if (!child) {
                    throw py::type_error("append() argument must be a Node, not None");
                }
                self.append(*child);
            },
            "append as current node's children by referencing")
        .def("add_child", &Node::add_child, "add as current node's children by shallow-copying")
        .def(py::pickle([](Node& self) { return py::str(write_node_text(&self)); },
                        [](const py::str& state) { return read_node_text(utf8_view(state)); }));
}

}  // namespace vorel
