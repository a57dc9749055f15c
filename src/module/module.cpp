// The module entry: attributes first, then every area registers its names in the fixed order.
#include "module/bindings.hpp"
#include "module/entry.hpp"

#include "core/core_api.hpp"
#include "core/tree.hpp"
#include "serial/pickle.hpp"
#include "stats/forest_stats.hpp"

namespace {

// An instance made by __new__ alone (Tree.__new__(Tree), or one whose __setstate__ failed)
// holds no C++ object. pybind11 would then hand every member fresh uninitialised memory as
// `self` (its lazy allocation through the type's operator_new), and reading a string, list or
// dictionary out of that crashes. Failing that allocation turns each such use into TypeError.
[[noreturn]] void* refuse_uninitialised(size_t) {
    throw py::type_error("the object is not initialised: its __init__ or __setstate__ failed");
}

template <class T>
void refuse_uninitialised_instances() {
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_uninitialised;
}

// The Python object of a node, for other modules (core_api.hpp).
PyObject* node_object(vorel::Node& node) noexcept {
    try {
        return py::cast(vorel::NodeRef(&node)).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// The Tree object of a tree text, for other modules (core_api.hpp): what deserialize_tree_
// returns, or null with the error it raises.
PyObject* read_tree(std::string_view text) noexcept {
    try {
        return py::cast(vorel::read_tree_text(text)).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// The core reports a failed Python call by throwing PythonError with the interpreter's error
// indicator set: that error is what Python sees.
void translate_python_error(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const vorel::PythonError&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "a Python call failed without an error");
        }
    }
}

}  // namespace

VOREL_MODULE(_vorel, m) {
    m.attr("__doc__") =
        "\n    Vorel (A Interval Tree Library for structural time series data)\n\n"
        "    Vorel is a high performance nary Interval Tree library designed for structural "
        "time series data.\n\n    ";
    m.attr("__version__") = "0.0.4";
    m.attr("__author__") = "The vorel developers";
    m.attr("__date__") = "2021-06-01";
    m.attr("__credits__") = "The vorel developers and contributors";

    py::register_local_exception_translator(&translate_python_error);
    vorel::register_forest_stats(m);
    vorel::register_tree(m);
    vorel::register_node(m);
    vorel::register_nemo(m);
    vorel::register_virtual(m);
    vorel::register_clocks(m);
    vorel::register_serial(m);
    vorel::register_py_helpers(m);
    vorel::register_uuid(m);
    refuse_uninitialised_instances<vorel::ForestStats>();
    refuse_uninitialised_instances<vorel::Tree>();
    refuse_uninitialised_instances<vorel::Node>();

    // For the package's other native modules; adds no name to the module.
    static vorel::CoreApi api = vorel::core_api();
    api.node_object = &node_object;
    api.read_tree = &read_tree;
    py::set_shared_data(vorel::kCoreApiKey, &api);
}
