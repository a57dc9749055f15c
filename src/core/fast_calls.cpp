// Tree.discover and Tree.finish run once per recorded activity, so they skip the generic
// pybind11 dispatcher (overload resolution, two conversion passes, a type lookup for `self`)
// and parse their three positional arguments directly. Conversions and errors match what the
// generic binding gives: str/bytes names, any number for the value, any dict for `extra`,
// TypeError for anything else, and C++ exceptions translated by pybind11's own translators.
#include "module/bindings.hpp"

#include <string_view>

#include "core/tree.hpp"

namespace vorel {

namespace {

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
        name = std::string_view(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
        return true;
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
        event(*tree, name, value, py::reinterpret_borrow<py::dict>(args[2]));
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* discover(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return run_event("discover", self, args, nargs,
                     [](Tree& tree, std::string_view name, double value, const py::dict& extra) {
                         tree.discover(std::string(name), value, extra);
                     });
}

PyObject* finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return run_event("finish", self, args, nargs,
                     [](Tree& tree, std::string_view name, double value, const py::dict& extra) {
                         tree.finish(name, value, extra);
                     });
}

PyMethodDef fast_methods[] = {
    {"discover", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&discover)),
     METH_FASTCALL, nullptr},
    {"finish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finish)), METH_FASTCALL,
     nullptr},
};

}  // namespace

// Replaces the generic bindings of discover and finish; their places in the class stay.
void install_fast_tree_methods(py::handle tree_class) {
    for (PyMethodDef& def : fast_methods) {
        auto descr = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(tree_class.ptr()), &def));
        if (!descr || PyObject_SetAttrString(tree_class.ptr(), def.ml_name, descr.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
}

}  // namespace vorel
