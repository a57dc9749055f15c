// The entry point of the package's native modules: PYBIND11_MODULE, refusing sub-interpreters.
//
// The modules keep process-wide state (nodes, interned names, pybind11's type registry) that
// the interpreters of one process would share, and pybind11 sets itself up through the
// GILState API, which on Python 3.11 knows only the main interpreter: importing from a
// sub-interpreter (as mod_wsgi and other embedders run applications) waited forever on the GIL
// it already held. The import now fails there with ImportError instead, before pybind11 runs.
#pragma once

#include <pybind11/pybind11.h>

// The refusal, where the module is made and again where it is filled: from Python 3.13 on the
// module is made with the main interpreter current, also for an import in a sub-interpreter.
inline bool vorel_refuse_sub_interpreter(const char* name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return false;
    }
    PyErr_Format(
        PyExc_ImportError,
        "%s cannot be imported in a sub-interpreter: it supports the main interpreter only", name);
    return true;
}

#define VOREL_MODULE(name, variable)                                                 \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                     \
    static int PYBIND11_CONCAT(vorel_exec_, name)(PyObject * module) {               \
        if (vorel_refuse_sub_interpreter(PYBIND11_TOSTRING(name))) {                 \
            return -1;                                                               \
        }                                                                            \
        return PYBIND11_CONCAT(pybind11_exec_, name)(module);                        \
    }                                                                                \
    PYBIND11_PLUGIN_IMPL(name) {                                                     \
        PYBIND11_CHECK_PYTHON_VERSION                                                \
        if (vorel_refuse_sub_interpreter(PYBIND11_TOSTRING(name))) {                 \
            return nullptr;                                                          \
        }                                                                            \
        try {                                                                        \
            pybind11::detail::ensure_internals();                                    \
            static ::pybind11::detail::slots_array slots =                           \
                ::pybind11::detail::init_slots(&PYBIND11_CONCAT(vorel_exec_, name)); \
            static PyModuleDef def{PyModuleDef_HEAD_INIT,                            \
                                   PYBIND11_TOSTRING(name),                          \
                                   nullptr,                                          \
                                   0,                                                \
                                   nullptr,                                          \
                                   slots.data(),                                     \
                                   nullptr,                                          \
                                   nullptr,                                          \
                                   nullptr};                                         \
            return PyModuleDef_Init(&def);                                           \
        }                                                                            \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                               \
        return nullptr;                                                              \
    }                                                                                \
    VOREL_MODULE_EXEC(name, variable)

// pybind11's module body, except for what a failure raises: an error of the program stays
// ImportError("initialization failed") from its cause, as pybind11 has it, but an interrupt
// (Ctrl-C while the module loads, which a command imports lazily) stays a KeyboardInterrupt, so
// that the caller unwinds and ends as it does for one anywhere else.
#define VOREL_MODULE_EXEC(name, variable)                                                \
    static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);             \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                    \
        try {                                                                            \
            pybind11::detail::ensure_internals();                                        \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);              \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) { \
                PYBIND11_CONCAT(pybind11_init_, name)(m);                                \
                pybind11::detail::cache_completed_module(m);                             \
            }                                                                            \
            return 0;                                                                    \
        } catch (pybind11::error_already_set & e) {                                      \
            if (e.matches(PyExc_Exception)) {                                            \
                pybind11::raise_from(e, PyExc_ImportError, "initialization failed");     \
            } else {                                                                     \
                e.restore();                                                             \
            }                                                                            \
        } catch (const std::exception& e) {                                              \
            ::pybind11::set_error(PyExc_ImportError, e.what());                          \
        }                                                                                \
        return -1;                                                                       \
    }                                                                                    \
    void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & variable)
