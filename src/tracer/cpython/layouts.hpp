// The internal layouts that the tracer reads and that are the same in every version it supports
// (3.11 to 3.13; see interpreter.hpp). A version that changes one defines its own in its header
// instead of including this one.
#pragma once

#include <Python.h>

namespace vorel::tracer::cpython {

// Objects/codeobject.c's _PyCodeObjectExtra.
struct CodeExtras {
    Py_ssize_t size;
    void* slots[1];
};

// Include/internal/pycore_context.h's _pycontextobject.
struct ContextLayout {
    PyObject_HEAD PyObject* prev;
    PyObject* vars;
    PyObject* weakreflist;
    int entered;
};

}  // namespace vorel::tracer::cpython
