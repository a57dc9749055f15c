// CPython 3.11's internals, as the tracer reads them (see interpreter.hpp).
#pragma once

#include <Python.h>
#include <frameobject.h>
// CPython's internal headers stop the build with an error unless this macro is defined; it is
// undefined again straight after, so that headers included later are not affected.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

#include "tracer/cpython/layouts.hpp"

namespace vorel::tracer::cpython {

inline constexpr const char* kVersion = "3.11";

// Borrowed reference; check_layout() compares it with PyFrame_GetCode() before g_frame_in_place is
// set.
inline PyCodeObject* code_in_place(PyFrameObject* frame) noexcept { return frame->f_frame->f_code; }

// 3.11 reaches the running frame through the thread's cframe, which may itself be null.
inline bool thread_has_frame(PyThreadState* thread) noexcept {
    return thread->cframe != nullptr && thread->cframe->current_frame != nullptr;
}

inline int set_profile(PyThreadState* thread, Py_tracefunc function, PyObject* object) {
    return _PyEval_SetProfile(thread, function, object);
}

inline Py_ssize_t request_code_index(freefunc free) { return _PyEval_RequestCodeExtraIndex(free); }
inline int code_get_extra(PyObject* code, Py_ssize_t index, void** extra) {
    return _PyCode_GetExtra(code, index, extra);
}
inline int code_set_extra(PyObject* code, Py_ssize_t index, void* extra) {
    return _PyCode_SetExtra(code, index, extra);
}

// Takes over all three references. With another exception already set, this one becomes its
// context; otherwise it becomes the current one.
inline void chain_exceptions(PyObject* type, PyObject* value, PyObject* traceback) {
    _PyErr_ChainExceptions(type, value, traceback);
}

// What _thread does with an exception that ends a thread it started.
inline void report_thread_error(PyObject* function) {
    _PyErr_WriteUnraisableMsg("in thread started by", function);
}

}  // namespace vorel::tracer::cpython
