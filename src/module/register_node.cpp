// Python class Node.
#include "module/bindings.hpp"

#include "serial/pickle.hpp"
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

}  // namespace

// Children lists never hold empty references, so None is refused wherever one is linked.
NodeList nodes_without_none(NodeList nodes, const char* what) {
    for (const NodePtr& node : nodes) {
        if (!node) {
            throw py::type_error(std::string(what) + " must hold Node objects, not None");
        }
    }
    return nodes;
}

void register_node(py::module_& m) {
    py::class_<Node, NodePtr>(m, "Node", kNodeDoc)
        .def(py::init([](std::string name, double start, double end, const py::dict& extra) {
                 return make_node(std::move(name), start, end, Extra::borrowed(extra.ptr()));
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
            "nodes", [](const Node& self) { return self.nodes; },
            [](Node& self, NodeList nodes) {
                self.set_children(nodes_without_none(std::move(nodes), "nodes"));
            })
        .def_readwrite("name", &Node::name)
        .def("span", &Node::span)
        .def(
            "append",
            [](Node& self, NodePtr child) {
                if (!child) {
                    throw py::type_error("append() argument must be a Node, not None");
                }
                self.append(std::move(child));
            },
            "append as current node's children by referencing")
        .def("add_child", &Node::add_child, "add as current node's children by shallow-copying")
        .def(py::pickle([](const NodePtr& self) { return py::str(write_node_text(self)); },
                        [](const py::str& state) { return read_node_text(utf8_view(state)); }));
}

}  // namespace vorel
