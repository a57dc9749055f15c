// Recording through sys.monitoring, from Python 3.12 on.
//
// There the interpreter's profile hook is itself made on sys.monitoring, and materializes a
// frame object for every call before it reaches a C profile function; native callables that
// sys.monitoring calls with the code object cost a third of that. The events are the whole
// interpreter's: one set of callables (under one tool id) serves every recording, and hands each
// event to the logs of the recordings that listen on the thread it happens in. Nothing takes a
// thread away from such a recording (another profiler has a tool id or the profile hook of its
// own), and recordings made inside others see the same calls as they do.
#pragma once

#include <Python.h>

#include <memory>

#include "tracer/record/recording.hpp"

namespace vorel::tracer::monitor {

// Whether this interpreter has sys.monitoring (3.12 on) and it may be used.
bool available() noexcept;

// Takes `recording` in among those that get events: the first one takes a free tool id and
// registers the callables. Throws std::runtime_error when there is no free tool id (the
// recording then takes the profile hook instead).
void add_recording(const std::shared_ptr<Recording>& recording);
// Turns the events on once the recordings' logs listen: those of Python functions, and those of
// calls when a recording records C calls.
void update_events();
// Lets go of `recording` and every log of it; the last one frees the tool id.
void remove_recording(const Recording& recording) noexcept;

// Events of `thread` go to `log` of `recording` from now on.
void listen(Recording& recording, ThreadLog& log, PyThreadState* thread);
// Events no longer go to `log`.
void unlisten(ThreadLog& log) noexcept;
// The log of `recording` that listens on `thread`, or null.
ThreadLog* log_of(const Recording& recording, PyThreadState* thread) noexcept;
// While one lives, a thread being attached to a recording is not met by the recordings of every
// thread from its own events (what attaching runs, the thread's name for one).
class Attaching {
public:
    explicit Attaching(PyThreadState* thread);
    ~Attaching();
    Attaching(const Attaching&) = delete;
    Attaching& operator=(const Attaching&) = delete;

private:
    PyThreadState* before_;
};

// Whether `thread` is a thread state of the interpreter now.
bool thread_exists(PyThreadState* thread) noexcept;

}  // namespace vorel::tracer::monitor
