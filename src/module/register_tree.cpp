// Python class Tree.
//
// Tree.discover and Tree.finish run once per recorded activity, so they skip the generic
// pybind11 dispatcher (overload resolution, two conversion passes, a type lookup for `self`)
// and parse their three positional arguments directly. Conversions and errors match what the
// generic binding gives: str/bytes names, any number for the value, any dict for `extra`,
// TypeError for anything else, and C++ exceptions translated by pybind11's own translators.
#include "module/bindings.hpp"

#include <string_view>

#include "core/owned.hpp"
#include "core/tree.hpp"
#include "serial/pickle.hpp"
#include "util/utf8.hpp"
#include "views/dot.hpp"
#include "views/text_form.hpp"

namespace vorel {

namespace {

const char* const kTreeDoc = R"doc(
    Tree

    In Vorel, tree is a nary interval tree, plus a stack and map. Different from the traditional BS, AVL, RB Tree or interval tree, tree in Vorel is a strictly insertion-time-ordered tree from top to bottom and from left to right. The values could be monotonic or not monotonic, which is marked by a `monotonic` member variable.

    )doc";

const char* const kModeDoc = R"doc(
        0 - concise mode. do not record zero-span node [default]
        1 - verbose mode. record zero-span node when extra is not empty
        2 - debug mode. always record zero span node
        )doc";

Tree* tree_of(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (inst->simple_layout) {
        return inst->simple_holder_constructed ? static_cast<Tree*>(inst->simple_value_holder[0])
                                               : nullptr;
    }
    // Python-side multiple inheritance of bound types: let pybind11 find the part we need.
    auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(Tree)), false);
    return v_h && v_h.holder_constructed() ? v_h.value_ptr<Tree>() : nullptr;
}

bool name_arg(PyObject* arg, std::string_view& name) {
    if (PyUnicode_Check(arg)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
        if (data == nullptr) {
            PyErr_Clear();  // no UTF-8 form: a conversion failure like any other
            return false;
        }
        name = std::string_view(data, static_cast<size_t>(size));
        return true;
    }
    if (PyBytes_Check(arg)) {
        // Bytes that are not UTF-8 are refused like a str without a UTF-8 form: such a name
        // could never be shown or written.
        name = std::string_view(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
        return is_valid_utf8(name);
    }
    return false;
}

bool value_arg(PyObject* arg, double& value) {
    if (PyFloat_CheckExact(arg)) {
        value = PyFloat_AS_DOUBLE(arg);
        return true;
    }
    if (PyUnicode_Check(arg) || PyBytes_Check(arg)) {
        return false;
    }
    value = PyFloat_AsDouble(arg);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Parses (name, value, extra) and runs `event` on the tree; returns None, or null with the
// Python error set.
template <class Event>
PyObject* run_event(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    Event&& event) {
    Tree* tree = tree_of(self);
    if (tree == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): the Tree was not initialised", method);
        return nullptr;
    }
    std::string_view name;
    double value = 0.0;
    if (nargs != 3 || !name_arg(args[0], name) || !value_arg(args[1], value) ||
        !PyDict_Check(args[2])) {
        PyErr_Format(PyExc_TypeError,
                     "%s(): incompatible function arguments. The following argument types are "
                     "supported:\n    1. (self, arg0: str, arg1: float, arg2: dict) -> None",
                     method);
        return nullptr;
    }
    try {
        event(*tree, name, value, args[2]);
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The names of the last strs seen by discover, by the identity of the str: programs pass the
// same str objects over and over, and a hit spares hashing and looking up the bytes. Each entry
// holds its str, so that its address cannot be reused by another.
struct CachedName {
    PyObject* str = nullptr;
    NameRef name;
};
CachedName g_name_cache[64];

NameRef name_of(PyObject* arg, std::string_view bytes) {
    if (!PyUnicode_CheckExact(arg)) {
        return node_name(bytes);
    }
    CachedName& entry = g_name_cache[(reinterpret_cast<uintptr_t>(arg) >> 4) & 63];
    if (entry.str == arg) {
        return entry.name;
    }
    NameRef name = node_name(bytes);
    Py_INCREF(arg);
    Py_XSETREF(entry.str, arg);
    entry.name = name;
    return name;
}

PyObject* discover(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return run_event("discover", self, args, nargs,
                     [&](Tree& tree, std::string_view name, double value, PyObject* extra) {
                         tree.discover(name_of(args[0], name), value, extra);
                     });
}

PyObject* finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return run_event("finish", self, args, nargs,
                     [](Tree& tree, std::string_view name, double value, PyObject* extra) {
                         tree.finish(name, value, extra);
                     });
}

PyMethodDef fast_methods[] = {
    {"discover", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&discover)),
     METH_FASTCALL, nullptr},
    {"finish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finish)), METH_FASTCALL,
     nullptr},
};

// Adds discover and finish to the class, in this order.
void add_event_methods(py::handle tree_class) {
    for (PyMethodDef& def : fast_methods) {
        auto descr = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(tree_class.ptr()), &def));
        if (!descr || PyObject_SetAttrString(tree_class.ptr(), def.ml_name, descr.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
}

// The tree that a Tree object holds alone; null when another holder (a recorder) shares it.
Tree* owned_tree(PyObject* self) {
    auto* holder = holder_of<Tree, std::shared_ptr<Tree>>(self);
    return holder != nullptr && holder->use_count() == 1 ? holder->get() : nullptr;
}

// A Tree object reports its dictionary and those of the nodes it holds alone (core/owned.hpp).
int traverse_tree(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const Tree* tree = owned_tree(self);
    if (tree == nullptr) {
        return 0;
    }
    Py_VISIT(tree->extra.get());
    return visit_owned_dicts(*tree, visit, arg);
}

// Drops everything the tree holds; it stays usable (no root, an empty stack).
int clear_tree(PyObject* self) {
    Tree* tree = owned_tree(self);
    if (tree == nullptr) {
        return 0;
    }
    // Released only once the tree holds nothing more: releasing may run Python code.
    const Extra extra = std::move(tree->extra);
    const NodeRef root = std::move(tree->root);
    const std::vector<NodeRef> stack = std::move(tree->stk);
    return 0;
}

}  // namespace

void register_tree(py::module_& m) {
    py::class_<Tree, std::shared_ptr<Tree>> cls(m, "Tree", kTreeDoc,
                                                py::custom_type_setup([](PyHeapTypeObject* type) {
                                                    add_gc_slots(type, &traverse_tree, &clear_tree);
                                                }));
    cls.def(py::init([](std::string tid, const py::dict& extra, bool monotonic, int32_t capacity,
                        double zin_threshold) {
                return std::make_shared<Tree>(std::move(tid), Extra::borrowed(extra.ptr()),
                                              monotonic, capacity, zin_threshold);
            }),
            py::arg("tid") = "", py::arg("extra") = py::dict(), py::arg("monotonic") = true,
            py::arg("capacity") = 1024, py::arg("zin_threshold") = 1e-7)
        .def("is_valid", &Tree::is_valid, "check if it is a valid vorel")
        .def("get_root", &Tree::get_root)
        .def("add_node", &Tree::add_node, py::arg("node") = py::none(),
             "add a new complete node into the tree, and return true if added or false is not");
    add_event_methods(cls);
    cls.def("__repr__", [](const Tree& self) { return tree_text_form(self); })
        .def("__str__", [](const Tree& self) { return tree_text_form(self); })
        .def("__eq__",
             [](const Tree& self, const std::shared_ptr<Tree>& other) {
                 return other && trees_equal(self, *other);
             })
        .def(
            "to_dot_string",
            [](const Tree& self, const py::str& node_shape) {
                return to_dot_string(self, utf8_view(node_shape));
            },
            py::arg("node_shape") = "circle")
        .def("non_mono", &Tree::non_mono, "mark tree as non-monotonic")
        .def(
            "deserialize",
            [](Tree& self, const py::str& text) { read_tree_text_into(self, utf8_view(text)); },
            "deserialize string to a Tree object itself")
        .def_property(
            "extra", [](Tree& self) { return extra_dict(self.extra); },
            [](Tree& self, const py::dict& extra) { self.extra = Extra::borrowed(extra.ptr()); })
        .def_readwrite("tid", &Tree::tid)
        .def_readwrite("root", &Tree::root)
        .def_property(
            "stk", [](const Tree& self) { return self.stk; },
            [](Tree& self, std::vector<NodeRef> nodes) {
                // The old stack is released after the new one is in place.
                std::vector<NodeRef> old =
                    std::exchange(self.stk, nodes_without_none(std::move(nodes), "stk"));
            })
        .def_readwrite("mode", &Tree::mode, kModeDoc)
        .def_readwrite("count", &Tree::count,
                       "the total number of the childen not including the virtual root node")
        .def_readwrite("depth", &Tree::depth,
                       "the max depth of the nary tree, where virtual root has depth 1")
        .def(py::pickle([](const Tree& self) { return py::str(write_tree_text(self)); },
                        [](const py::str& state) { return read_tree_text(utf8_view(state)); }));
}

}  // namespace vorel
