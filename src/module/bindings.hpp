// Shared first include of every binding file: the pybind11 headers, the `py` alias, the
// registration entry point of each area and the few helpers the binding files share. Keeping one
// include order keeps the type casters identical in every translation unit.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string_view>
#include <vector>

#include "core/extra.hpp"
#include "core/node.hpp"

namespace py = pybind11;

// Nodes are held by their own count of holders, so a raw pointer becomes a holder again.
PYBIND11_DECLARE_HOLDER_TYPE(T, vorel::Ref<T>, true)

namespace vorel {

// The UTF-8 form of a Python str, borrowed from the str's own cache. A str with no UTF-8 form
// (a lone surrogate) raises the interpreter's UnicodeEncodeError.
inline std::string_view utf8_view(const py::str& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string_view(data, static_cast<size_t>(size));
}

// The holder inside an instance of the bound class T, or null when the instance has none
// (its __init__ never ran or failed). Allocates nothing and runs no Python code.
template <class T, class Holder>
Holder* holder_of(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    static py::detail::type_info* const type = py::detail::get_type_info(typeid(T));
    auto v_h = inst->get_value_and_holder(type, false);
    return v_h && v_h.holder_constructed() ? &v_h.template holder<Holder>() : nullptr;
}

// Garbage-collector support of a bound class (see core/owned.hpp for what is reported).
void add_gc_slots(PyHeapTypeObject* heap_type, traverseproc traverse, inquiry clear);

// The dictionary behind an `extra` handle, made now if the handle has none yet.
inline py::dict extra_dict(Extra& extra) {
    return py::reinterpret_steal<py::dict>(extra.materialize());
}

// Children lists and stacks never hold empty references, so None is refused wherever nodes are
// linked; `what` names the property in the TypeError.
std::vector<NodeRef> nodes_without_none(std::vector<NodeRef> nodes, const char* what);
// UTF-8 bytes (a name, a template) as a str; the interpreter's UnicodeDecodeError for bytes
// that are not UTF-8.
py::str utf8_str(std::string_view name);
// A name given from Python (a str, or bytes): bytes that are not UTF-8 are refused with the
// interpreter's UnicodeDecodeError, since such a name could never be shown or written.
std::string_view checked_name(std::string_view name);

// Called by the module entry in this order; each adds its names to `m`.
void register_forest_stats(py::module_& m);  // class ForestStats          register_stats.cpp
void register_tree(py::module_& m);          // class Tree                 register_tree.cpp
void register_node(py::module_& m);          // class Node                 register_node.cpp
void register_nemo(py::module_& m);          // nemo_transform/recover     register_views.cpp
void register_virtual(py::module_& m);       // virtual nodes, consolidate register_views.cpp
void register_clocks(py::module_& m);        // time_s/time_ms/time_us     register_util.cpp
void register_serial(py::module_& m);        // (de)serialize_*_           register_serial.cpp
void register_py_helpers(py::module_& m);    // mod, _exe                  register_util.cpp
void register_uuid(py::module_& m);          // uuid                       register_util.cpp

}  // namespace vorel
