// The profile hook: the object a recorded thread's state holds, and what the interpreter calls
// on every event.
#pragma once

#include <Python.h>

#include <memory>

#include "tracer/record/recording.hpp"

namespace vorel::tracer {

extern PyTypeObject* g_hook_type;

// Makes the hook's type, once per process; throws when Python refuses.
void init_hook_type();

// A C function of the recorder's own that c_calls never records (a method as its class holds it).
void note_own_method(PyObject* method);
bool is_own_method(PyObject* function) noexcept;

// The object a thread state holds while a thread is recorded.
struct HookObject {
    PyObject_HEAD std::shared_ptr<Recording>* owner;  // heap-held: the object is a C struct
    std::shared_ptr<ThreadLog>* log_owner;
    Recording* recording;  // owner->get(), read on every event
    ThreadLog* log;        // log_owner->get()
};

inline bool is_our_hook(PyThreadState* thread) {
    return thread->c_profilefunc == &Recording::hook && thread->c_profileobj != nullptr &&
           Py_TYPE(thread->c_profileobj) == g_hook_type;
}

}  // namespace vorel::tracer
