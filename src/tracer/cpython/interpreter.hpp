// The interpreter's internals that the tracer reads, one header per CPython minor version.
//
// Each version header gives, in namespace vorel::tracer::cpython:
//   kVersion                       "3.N", the version the header describes
//   code_in_place(frame)           a frame object's code, read from the frame's internal layout
//                                  (borrowed); used only once layout_holds() found it right
//   thread_has_frame(thread)       whether a thread state runs Python code
//   set_profile(thread, f, obj)    the profile function of another thread's state
//   request_code_index / code_get_extra / code_set_extra
//                                  the per-code-object extra slots
//   CodeExtras                     the layout of a code object's co_extra
//   ContextLayout                  the layout of a contextvars.Context, for its "entered" flag
//   chain_exceptions(t, v, tb)     raise (t, v, tb) with the error set now as its context
//   report_thread_error(function)  report the error set as _thread does for a thread it started
//
// The layouts that are the same in every supported version are in layouts.hpp, and the API calls
// that stay the same from 3.12 on in api_3_12.hpp; the version headers include them.
// A new minor version needs a new header here (and an entry below); the tracer itself is the
// same for all of them. What is read in place is checked at import against the public API
// (see layout.cpp), so a patch release that moved a field makes the tracer fall back to the
// public API rather than read garbage.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include "tracer/cpython/v3_11.hpp"
#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#include "tracer/cpython/v3_12.hpp"
#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#include "tracer/cpython/v3_13.hpp"
#else
#error "vorel's tracer has no header for this CPython version: add tracer/cpython/v3_N.hpp"
#endif

namespace vorel::tracer::cpython {

// Set at import by check_layout(): the frame's code and the thread's frame may be read in place.
extern bool g_frame_in_place;

// Checks what this header reads in place against the public API on the live frame that imports
// the module, and the running interpreter against the one the module was built for; sets
// g_frame_in_place. Needs the GIL and a running frame.
void check_layout();

// The code a frame runs, borrowed (the frame holds it).
inline PyCodeObject* frame_code(PyFrameObject* frame) noexcept {
    if (g_frame_in_place) {
        return code_in_place(frame);
    }
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);  // the frame keeps its own reference
    return code;
}

// Whether a thread state runs Python code.
inline bool has_frame(PyThreadState* thread) noexcept {
    if (g_frame_in_place) {
        return thread_has_frame(thread);
    }
    PyFrameObject* frame = PyThreadState_GetFrame(thread);
    Py_XDECREF(frame);
    return frame != nullptr;
}

}  // namespace vorel::tracer::cpython
