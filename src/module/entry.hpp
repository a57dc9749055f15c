// The entry point of the package's native modules: PYBIND11_MODULE, refusing sub-interpreters.
//
// The modules keep process-wide state (nodes, interned names, pybind11's type registry) that
// the interpreters of one process would share, and pybind11 sets itself up through the
// GILState API, which on Python 3.11 knows only the main interpreter: importing from a
// sub-interpreter (as mod_wsgi and other embedders run applications) waited forever on the GIL
// it already held. The import now fails there with ImportError instead, before pybind11 runs.
#pragma once

#include <pybind11/pybind11.h>

#define VOREL_MODULE(name, variable)                                                                \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                                    \
    PYBIND11_PLUGIN_IMPL(name) {                                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                               \
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                                \
            PyErr_SetString(PyExc_ImportError,                                                    \
                            PYBIND11_TOSTRING(name) " cannot be imported in a sub-interpreter: "  \
                                                    "it supports the main interpreter only"); \
            return nullptr;                                                                         \
        }                                                                                           \
        try {                                                                                       \
            pybind11::detail::ensure_internals();                                                   \
            static ::pybind11::detail::slots_array slots =                                          \
                ::pybind11::detail::init_slots(&PYBIND11_CONCAT(pybind11_exec_, name));             \
            static PyModuleDef def{PyModuleDef_HEAD_INIT,                                           \
                                   PYBIND11_TOSTRING(name),                                         \
                                   nullptr,                                                         \
                                   0,                                                               \
                                   nullptr,                                                         \
                                   slots.data(),                                                    \
                                   nullptr,                                                         \
                                   nullptr,                                                         \
                                   nullptr};                                                        \
            return PyModuleDef_Init(&def);                                                          \
        }                                                                                           \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                              \
        return nullptr;                                                                             \
    }                                                                                               \
    PYBIND11_MODULE_EXEC(name, variable)
