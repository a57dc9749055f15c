// What the tracer calls of the interpreter's API from CPython 3.12 on, the same in every version
// since (see interpreter.hpp): the per-code-object extra slots, and chaining an error.
#pragma once

#include <Python.h>

namespace vorel::tracer::cpython {

inline Py_ssize_t request_code_index(freefunc free) {
    return PyUnstable_Eval_RequestCodeExtraIndex(free);
}
inline int code_get_extra(PyObject* code, Py_ssize_t index, void** extra) {
    return PyUnstable_Code_GetExtra(code, index, extra);
}
inline int code_set_extra(PyObject* code, Py_ssize_t index, void* extra) {
    return PyUnstable_Code_SetExtra(code, index, extra);
}

// The exception is an instance from 3.12 on; `value` is normalized by the caller.
inline void chain_exceptions(PyObject* type, PyObject* value, PyObject* traceback) {
    if (value == nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return;
    }
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_XDECREF(type);
    _PyErr_ChainExceptions1(value);
}

}  // namespace vorel::tracer::cpython
