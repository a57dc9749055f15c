// Shared first include of every binding file: the pybind11 headers, the `py` alias and the
// registration entry point of each area. Keeping one include order keeps the type casters
// identical in every translation unit.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string_view>

namespace py = pybind11;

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

// Called by the module entry in this order; each adds its names to `m`.
void register_forest_stats(py::module_& m);  // class ForestStats        (src/stats)
void register_tree(py::module_& m);          // class Tree               (src/core)
void register_node(py::module_& m);          // class Node               (src/core)
void register_nemo(py::module_& m);          // nemo_transform/recover   (src/views)
void register_virtual(py::module_& m);       // virtual nodes, consolidate (src/views)
void register_clocks(py::module_& m);        // time_s/time_ms/time_us   (src/util)
void register_serial(py::module_& m);        // (de)serialize_*_         (src/serial)
void register_py_helpers(py::module_& m);    // mod, _exe                (src/util)
void register_uuid(py::module_& m);          // uuid                     (src/util)

}  // namespace vorel
