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

// After the module's body failed: pybind11 reports every failure as ImportError("initialization
// failed") raised from it, but an interrupt (Ctrl-C while a command loads a module lazily) stays
// the KeyboardInterrupt it was, so that the caller unwinds and ends as it does for one anywhere
// else. Errors of the program are left as pybind11 has them.
inline void vorel_pass_interrupt() {
    pybind11::error_already_set failure;  // takes the error raised
    if (failure.matches(PyExc_ImportError)) {
        const auto cause = pybind11::reinterpret_steal<pybind11::object>(
            PyException_GetCause(failure.value().ptr()));
        if (cause && PyExceptionInstance_Check(cause.ptr()) &&
            !PyObject_TypeCheck(cause.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
            return;
        }
    }
    failure.restore();
}

#define VOREL_MODULE(name, variable)                                                 \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                     \
    static int PYBIND11_CONCAT(vorel_exec_, name)(PyObject * module) {               \
        if (vorel_refuse_sub_interpreter(PYBIND11_TOSTRING(name))) {                 \
            return -1;                                                               \
        }                                                                            \
        const int status = PYBIND11_CONCAT(pybind11_exec_, name)(module);            \
        if (status != 0) {                                                           \
            vorel_pass_interrupt();                                                  \
        }                                                                            \
        return status;                                                               \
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
    PYBIND11_MODULE_EXEC(name, variable)
