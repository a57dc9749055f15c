// Recording: turns the interpreter's profile events of one thread into discover/finish calls on
// a Tree, natively. No Python code runs per event; names are made once per code object.
//
// How calls map to activities:
// - A Python call opens an activity named "module:qualname" and its return closes it. A call
//   that ends with an exception gets its return event too, so the tree stays balanced.
// - A generator or coroutine is an activity per run: each resume opens one and each suspension
//   (yield, await) closes it, so its pieces appear where they ran, under whoever resumed it.
// - Built-in (C) functions are recorded only when asked for, as "module:qualname" too.
// - Returns of calls that began before recording started are ignored; calls still open when
//   recording stops are finished at the stop time.
//
// The Tree is shared with Python, which may change it meanwhile. The recording only ever closes
// the node it opened: if that node is no longer the top of the tree's stack, it leaves the tree
// alone, so a tree changed under its feet is never corrupted and no error reaches the program.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/core_api.hpp"
#include "core/tree.hpp"

namespace vorel::tracer {

namespace py = pybind11;

// Seconds of the system's monotonic clock (the one time.monotonic reads).
double monotonic_now() noexcept;

// Must run once, at module import, before any recording starts: takes the core's entry points
// and the per-code-object slot that caches names. Throws ImportError when either is missing.
void init_tracer_module();

class Recording : public std::enable_shared_from_this<Recording> {
public:
    Recording(std::shared_ptr<Tree> tree, bool c_calls);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Installs the profile hook on the calling thread. RuntimeError if already started.
    void start();
    // Removes the hook, finishes the calls still open at the stop time. Raises the error that
    // stopped recording early, if any. Does nothing when not started.
    void stop();

    bool active() const { return active_; }
    bool c_calls() const { return c_calls_; }
    const std::shared_ptr<Tree>& tree() const { return tree_; }

    // The interpreter's profile callback; `obj` is the hook object made by start().
    static int hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
    // Called when the interpreter lets go of our hook object (stop, sys.setprofile, thread end).
    void hook_released(PyObject* hook_object) noexcept;

private:
    struct OpenCall {
        PyObject* key;            // strong: the frame of a Python call, the function of a C call
        const Node* node;         // what discover pushed; compared, never dereferenced
        const std::string* name;  // the cached name it was opened with
    };

    void on_python_call(PyFrameObject* frame) noexcept;
    void on_c_call(PyObject* function) noexcept;
    void on_return(PyObject* key) noexcept;
    void open_call(PyObject* key, const std::string& name, double now) noexcept;
    // Finishes open_[from..] innermost first at `now`, dropping their references afterwards.
    void close_from(size_t from, double now) noexcept;
    const std::string* c_function_name(PyObject* function) noexcept;
    // Keeps the current Python error and stops listening to events.
    void fail() noexcept;
    void uninstall();

    std::shared_ptr<Tree> tree_;
    py::dict extra_;     // the one empty dictionary every recorded node shares
    py::dict no_extra_;  // passed to finish: nothing to merge
    std::vector<OpenCall> open_;
    bool c_calls_;
    bool active_ = false;     // between start() and stop()
    bool listening_ = false;  // active and not failed
    bool in_event_ = false;
    PyThreadState* thread_ = nullptr;
    PyObject* hook_ = nullptr;  // borrowed; null once the interpreter released it
    Py_tracefunc previous_func_ = nullptr;
    PyObject* previous_obj_ = nullptr;  // strong
    py::object error_;
    // C function names by (method table entry, owner); the owner is held so the key stays valid.
    struct PairHash {
        size_t operator()(const std::pair<const void*, PyObject*>& key) const noexcept {
            return std::hash<const void*>()(key.first) * 31u ^ std::hash<const void*>()(key.second);
        }
    };
    std::unordered_map<std::pair<const void*, PyObject*>, std::pair<py::object, std::string>,
                       PairHash>
        c_names_;
};

}  // namespace vorel::tracer
