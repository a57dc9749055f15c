// CPython 3.13's internals, as the tracer reads them (see interpreter.hpp).
#pragma once

#include <Python.h>
#include <frameobject.h>
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

#include "tracer/cpython/api_3_12.hpp"
#include "tracer/cpython/layouts.hpp"

// Exported, but declared only in the internal headers from 3.13 on.
extern "C" PyAPI_FUNC(int)
    _PyEval_SetProfile(PyThreadState* thread, Py_tracefunc function, PyObject* object);

namespace vorel::tracer::cpython {

inline constexpr const char* kVersion = "3.13";

// The frame's executable is its code object for every frame a profile function is given.
inline PyCodeObject* code_in_place(PyFrameObject* frame) noexcept {
    return reinterpret_cast<PyCodeObject*>(frame->f_frame->f_executable);
}

inline bool thread_has_frame(PyThreadState* thread) noexcept {
    return thread->current_frame != nullptr;
}

inline int set_profile(PyThreadState* thread, Py_tracefunc function, PyObject* object) {
    return _PyEval_SetProfile(thread, function, object);
}

// What _thread does with an exception that ends a thread it started.
inline void report_thread_error(PyObject* function) {
    PyErr_FormatUnraisable("Exception ignored in thread started by %R", function);
}

}  // namespace vorel::tracer::cpython
