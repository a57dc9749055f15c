// Python class Tree.
#include "module/bindings.hpp"

#include "core/tree.hpp"
#include "serial/pickle.hpp"
#include "views/dot.hpp"
#include "views/text_form.hpp"

namespace vorel {

// Takes the list by value and hands it back, so the stk setter below moves it in and out; `what`
// receives the property's name, "stk".
NodeList nodes_without_none(NodeList nodes, const char* what);
// Gets the class object once the definitions in register_tree are in place.
void install_fast_tree_methods(py::handle tree_class);

namespace {

// A raw string: its line breaks and indentation become part of the class's __doc__ as they stand.
const char* const kTreeDoc = R"doc(
    Tree

    In Vorel, tree is a nary interval tree, plus a stack and map. Different from the traditional BS, AVL, RB Tree or interval tree, tree in Vorel is a strictly insertion-time-ordered tree from top to bottom and from left to right. The values could be monotonic or not monotonic, which is marked by a `monotonic` member variable.

    )doc";

// Help text of the `mode` property, whose numbers are the values Python assigns to Tree::mode.
const char* const kModeDoc = R"doc(
        0 - concise mode. do not record zero-span node [default]
        1 - verbose mode. record zero-span node when extra is not empty
        2 - debug mode. always record zero span node
        )doc";

}  // namespace

// Defines the Python class in one chain of definitions, then passes it to
// install_fast_tree_methods. Methods bound by member pointer go straight to Tree, while the
// lambdas adapt arguments or results. Pickling uses the tree text as its whole state:
// write_tree_text makes one str, and read_tree_text builds a new tree from it.
void register_tree(py::module_& m) {
    // The shared_ptr holder lets Python and C++ code own the same Tree together; the tree lives
    // until the last of them lets go.
    py::class_<Tree, std::shared_ptr<Tree>> cls(m, "Tree", kTreeDoc);
    // The default for `extra` is one dictionary made when the class is registered, so each
    // constructor call without that argument passes the same object. The other defaults are
    // converted once at that time too.
    cls.def(py::init([](std::string tid, const py::dict& extra, bool monotonic, int32_t capacity,
                        double zin_threshold) {
                return std::make_shared<Tree>(std::move(tid), extra, monotonic, capacity,
                                              zin_threshold);
            }),
            py::arg("tid") = "", py::arg("extra") = py::dict(), py::arg("monotonic") = true,
            py::arg("capacity") = 1024, py::arg("zin_threshold") = 1e-7)
        .def("is_valid", &Tree::is_valid, "check if it is a valid vorel")
        .def("get_root", &Tree::get_root)
        .def("add_node", &Tree::add_node, py::arg("node") = py::none(),
             "add a new complete node into the tree, and return true if added or false is not")
        .def("discover", &Tree::discover)
        .def("finish", &Tree::finish)
        .def("__repr__", [](const Tree& self) { return tree_text_form(self); })
        .def("__str__", [](const Tree& self) { return tree_text_form(self); })
        .def("__eq__",
             [](const Tree& self, const std::shared_ptr<Tree>& other) {
                 // None arrives as a null pointer, so it has to be tested before the dereference;
                 // comparing a tree with None then gives False.
                 return other && self.equals(*other);
             })
        .def(
            "to_dot_string",
            [](const Tree& self, const py::str& node_shape) {
                // The str argument is held for the whole call, so its bytes stay valid while the
                // graph text is built.
                return to_dot_string(self, utf8_view(node_shape));
            },
            py::arg("node_shape") = "circle")
        .def("non_mono", &Tree::non_mono, "mark tree as non-monotonic")
        .def(
            "deserialize",
            [](Tree& self, const py::str& text) { read_tree_text_into(self, utf8_view(text)); },
            "deserialize string to a Tree object itself")
        .def_property(
            "extra", [](const Tree& self) { return self.extra; },
            [](Tree& self, const py::dict& extra) { self.extra = extra; })
        .def_readwrite("tid", &Tree::tid)
        .def_readwrite("root", &Tree::root)
        .def_property(
            "stk", [](const Tree& self) { return self.stk; },
            [](Tree& self, NodeList nodes) {
                // Runs before the stack is touched: if it throws, the tree keeps its old stack.
                // The getter above returns a copy, so changing the list Python received has no
                // effect on the tree until it is assigned back.
                nodes = nodes_without_none(std::move(nodes), "stk");
                // Moves the node handles out of the by-value parameter, which is discarded
                // afterwards, rather than copying each one.
                self.stk.assign(std::make_move_iterator(nodes.begin()),
                                std::make_move_iterator(nodes.end()));
            })
        .def_readwrite("mode", &Tree::mode, kModeDoc)
        .def_readwrite("count", &Tree::count,
                       "the total number of the childen not including the virtual root node")
        .def_readwrite("depth", &Tree::depth,
                       "the max depth of the nary tree, where virtual root has depth 1")
        .def(py::pickle([](const Tree& self) { return py::str(write_tree_text(self)); },
                        [](const py::str& state) { return read_tree_text(utf8_view(state)); }));
    install_fast_tree_methods(cls);
}

}  // namespace vorel
