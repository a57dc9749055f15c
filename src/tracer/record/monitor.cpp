/*
 * Turns interpreter-wide sys.monitoring events into opened and closed calls in the logs of the
 * recordings that listen on the running thread. Four native callables find the thread's listeners
 * through a one-entry cache in front of a map, and pass the event to the recording's monitored_
 * methods, which write to the log. A recording is added first, then its logs listen, then the
 * events are turned on; removal takes its listeners out before letting go of the recording. The
 * shared state is global and relies on the GIL. Before Python 3.12 adding a recording throws.
 */
#include "tracer/record/monitor.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "tracer/cpython/interpreter.hpp"
#include "tracer/record/clock.hpp"
#include "tracer/record/hook.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

namespace {
PyThreadState* g_attaching = nullptr;  // see monitor::Attaching
}  // namespace

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// Neither pointer is owned: remove_recording or unlisten has to take the entry out before its
// recording or log is destroyed.
struct Listener {
    Recording* recording;
    ThreadLog* log;
};
using Listeners = std::vector<Listener>;

// Everything here is touched with the GIL held only: events, starts and stops.
std::vector<std::shared_ptr<Recording>> g_recordings;  // those that get events
// The key is only an address, which a later thread state may get again; the log's state_id tells
// the two apart. A rehash does not move the mapped lists, so g_cached stays good until its entry
// is erased.
std::unordered_map<PyThreadState*, Listeners> g_threads;
// The thread of the last event and its listeners, found again at once on the next one.
PyThreadState* g_cached_thread = nullptr;
uint64_t g_cached_id = 0;
Listeners* g_cached = nullptr;
// Stays empty: it is what a thread without listeners gets, so the callables can loop over the
// result without a null check.
Listeners g_none;

int g_tool = -1;
bool g_call_events = false;  // the events of calls are on
PyObject* g_callables[4] = {nullptr, nullptr, nullptr, nullptr};

// g_cached points into g_threads, so removing listeners from outside an event has to end with
// this. A null g_cached_thread matches no running thread, and the next event searches the map
// again.
void forget_cache() noexcept {
    g_cached_thread = nullptr;
    g_cached = nullptr;
}

// Lets go of the listeners that were made for an earlier thread state at the same address (a
// thread that ended unseen, told by the state's unique id): that thread ended with its last event.
void drop_stale(Listeners& listeners, PyThreadState* thread) noexcept {
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [&](const Listener& listener) {
                                       if (listener.log->state_id == thread->id) {
                                           return false;
                                       }
                                       // No event marked the end of that thread, so the time of
                                       // its last event is taken; a log that already finished
                                       // keeps its own time.
                                       if (!listener.log->finished()) {
                                           listener.log->finished_at = listener.log->last;
                                       }
                                       return true;
                                   }),
                    listeners.end());
}

// The listeners of the running thread. A thread no recording has met yet is met here by the
// recordings of every thread; a thread state that is not the one the listeners were made for
// (the same memory, after a thread that ended unseen) starts afresh.
Listeners& listeners_of(PyThreadState* thread) noexcept {
    // Both have to match. By the address alone, a new thread state in reused memory would write
    // into the log of the thread that ended.
    if (thread == g_cached_thread && thread->id == g_cached_id) {
        return *g_cached;
    }
    auto found = g_threads.find(thread);
    if (found != g_threads.end()) {
        drop_stale(found->second, thread);
        if (found->second.empty()) {
            g_threads.erase(found);
            found = g_threads.end();
        }
    }
    if (found == g_threads.end()) {
        // Attaching runs Python code whose own events arrive here; without this stop they would
        // attach the same thread again from within.
        if (thread == g_attaching) {
            return g_none;
        }
        // Goes by index because attaching runs Python code, which could start another recording
        // and grow the vector, leaving an iterator dangling.
        for (size_t i = 0; i < g_recordings.size(); ++i) {
            Recording& recording = *g_recordings[i];
            if (recording.all_threads() && recording.listening() &&
                !recording.finished_here(thread)) {
                try {
                    recording.attach_current_thread(py::none());
                } catch (py::error_already_set& error) {
                    error.discard_as_unraisable("vorel: attaching a thread to the recording");
                } catch (const std::exception&) {
                }
            }
        }
        // Searched again because attaching adds the entry through listen, if it adds one at all:
        // no recording may want the thread, or attaching may have failed.
        found = g_threads.find(thread);
        if (found == g_threads.end()) {
            return g_none;  // not cached: the thread may be met by a recording that starts later
        }
    }
    g_cached_thread = thread;
    g_cached_id = thread->id;
    g_cached = &found->second;
    return found->second;
}

// The callables sys.monitoring calls: (code, offset, ...) for the events of Python functions,
// (code, offset, callable, first argument) for those of calls. They never raise.
PyObject* on_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs >= 1) {
        auto* code = reinterpret_cast<PyCodeObject*>(args[0]);
        for (const Listener& listener : listeners_of(PyThreadState_Get())) {
            listener.recording->monitored_start(*listener.log, code);
        }
    }
    // None keeps the event coming; returning sys.monitoring.DISABLE would switch it off for that
    // code location.
    Py_RETURN_NONE;
}

// The code object in args[0] is the same pointer that monitored_start opened the call with, and
// serves as the key that closes it.
PyObject* on_end(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs >= 1) {
        for (const Listener& listener : listeners_of(PyThreadState_Get())) {
            listener.recording->monitored_end(*listener.log, args[0]);
        }
    }
    Py_RETURN_NONE;
}

// The callable in args[2] becomes the key of the call, and args[3] is needed to check a method
// descriptor against its first argument.
PyObject* on_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs >= 4) {
        for (const Listener& listener : listeners_of(PyThreadState_Get())) {
            listener.recording->monitored_c_call(*listener.log, args[2], args[3]);
        }
    }
    Py_RETURN_NONE;
}

PyObject* on_c_end(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs >= 3) {
        for (const Listener& listener : listeners_of(PyThreadState_Get())) {
            listener.recording->monitored_c_end(*listener.log, args[2]);
        }
    }
    Py_RETURN_NONE;
}

// The pointer type is only storage here: METH_FASTCALL in the table tells the interpreter the real
// signature, so the two must agree.
template <class Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The position in this table is the index that take_tool uses for g_callables too, so the order
// matters. The function objects point at these entries, which therefore have to live as long as
// the process.
PyMethodDef g_methods[] = {
    {"_on_start", as_method(&on_start), METH_FASTCALL, "a Python function starts or resumes"},
    {"_on_end", as_method(&on_end), METH_FASTCALL, "a Python function returns, yields or unwinds"},
    {"_on_call", as_method(&on_call), METH_FASTCALL, "a call is made"},
    {"_on_c_end", as_method(&on_c_end), METH_FASTCALL, "a call of a C function returns or raises"},
};

py::object monitoring() { return py::module_::import("sys").attr("monitoring"); }

// The events each callable gets, by name in sys.monitoring.events.
const char* const kStartEvents[] = {"PY_START", "PY_RESUME", "PY_THROW"};
// A yield closes the call and a resume opens a new one, so time spent suspended is not counted. A
// generator that yields three times and then returns gives four calls: one from PY_START and three
// from PY_RESUME.
const char* const kEndEvents[] = {"PY_RETURN", "PY_YIELD", "PY_UNWIND"};
const char* const kCallEvents[] = {"CALL"};
// sys.monitoring delivers these two only together with CALL, which is why event_mask adds both
// lists under one condition.
const char* const kCEndEvents[] = {"C_RETURN", "C_RAISE"};

long event_mask(bool calls) {
    py::object events = monitoring().attr("events");
    long mask = 0;
    for (const char* name : kStartEvents) {
        mask |= py::cast<long>(events.attr(name));
    }
    for (const char* name : kEndEvents) {
        mask |= py::cast<long>(events.attr(name));
    }
    if (calls) {
        for (const char* name : kCallEvents) {
            mask |= py::cast<long>(events.attr(name));
        }
        for (const char* name : kCEndEvents) {
            mask |= py::cast<long>(events.attr(name));
        }
    }
    return mask;
}

// Claims id 4, or 3 when 4 is taken, and registers the callables. No event fires yet: that waits
// for set_events, once the logs listen.
void take_tool() {
    py::object sys_monitoring = monitoring();
    // Tool ids 0-2 and 5 are the debugger's, coverage's, the profiler's and the optimizer's.
    for (int tool : {4, 3}) {
        if (sys_monitoring.attr("get_tool")(tool).is_none()) {
            g_tool = tool;
            break;
        }
    }
    if (g_tool < 0) {
        throw std::runtime_error("sys.monitoring has no free tool id");
    }
    sys_monitoring.attr("use_tool_id")(g_tool, "vorel");
    py::object events = sys_monitoring.attr("events");
    auto register_all = [&](const auto& names, int callable) {
        // free_tool keeps the function objects, so a later start registers the same ones again
        // instead of making new ones.
        if (g_callables[callable] == nullptr) {
            g_callables[callable] = PyCFunction_New(&g_methods[callable], nullptr);
            if (g_callables[callable] == nullptr) {
                throw py::error_already_set();
            }
        }
        for (const char* name : names) {
            sys_monitoring.attr("register_callback")(
                g_tool, events.attr(name),
                py::reinterpret_borrow<py::object>(g_callables[callable]));
        }
    };
    register_all(kStartEvents, 0);
    register_all(kEndEvents, 1);
    register_all(kCallEvents, 2);
    register_all(kCEndEvents, 3);
}

// One mask serves all recordings, so calls are on as soon as one of them wants them. With two
// recordings, one with c_calls, both get the CALL events and the other drops them in
// monitored_c_call.
void set_events() {
    bool calls = false;
    for (const auto& recording : g_recordings) {
        calls = calls || recording->options().c_calls;
    }
    monitoring().attr("set_events")(g_tool, event_mask(calls));
    g_call_events = calls;
}

// Stops the events first, then takes the callables off, and gives the id back last, since the
// earlier steps need an id that is still in use. A Python error is reported as unraisable.
void free_tool() noexcept {
    if (g_tool < 0) {
        return;
    }
    try {
        py::object sys_monitoring = monitoring();
        sys_monitoring.attr("set_events")(g_tool, 0);
        py::object events = sys_monitoring.attr("events");
        for (const auto* names : {&kStartEvents[0], &kEndEvents[0]}) {
            for (size_t i = 0; i < 3; ++i) {
                sys_monitoring.attr("register_callback")(g_tool, events.attr(names[i]), py::none());
            }
        }
        for (const char* name : {"CALL", "C_RETURN", "C_RAISE"}) {
            sys_monitoring.attr("register_callback")(g_tool, events.attr(name), py::none());
        }
        sys_monitoring.attr("free_tool_id")(g_tool);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("vorel: letting go of sys.monitoring");
    }
    // Reset even after an error, so that the next first recording searches for an id again and
    // update_events does nothing meanwhile.
    g_tool = -1;
    g_call_events = false;
}

}  // namespace

namespace monitor {

bool available() noexcept { return true; }

// When no id is free, take_tool throws before the push, so the list stays as it was.
void add_recording(const std::shared_ptr<Recording>& recording) {
    if (g_recordings.empty()) {
        take_tool();
    }
    g_recordings.push_back(recording);
}

void update_events() {
    if (g_tool >= 0) {
        set_events();
    }
}

// May be called for a recording that was never added or is already gone: it then finds nothing and
// returns before touching the tool.
void remove_recording(const Recording& recording) noexcept {
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        Listeners& listeners = it->second;
        listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                       [&](const Listener& listener) {
                                           return listener.recording == &recording;
                                       }),
                        listeners.end());
        it = listeners.empty() ? g_threads.erase(it) : std::next(it);
    }
    forget_cache();
    auto found = std::find_if(g_recordings.begin(), g_recordings.end(),
                              [&](const auto& held) { return held.get() == &recording; });
    if (found == g_recordings.end()) {
        return;
    }
    // Destroying a recording can have effects of its own, so the last reference held here goes
    // only after the list and the events are settled.
    std::shared_ptr<Recording> kept = std::move(*found);  // let go of it last
    g_recordings.erase(found);
    if (g_recordings.empty()) {
        free_tool();
    } else {
        try {
            set_events();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("vorel: changing the events of sys.monitoring");
        }
    }
}

// Needs a live thread state, since its id is read, and one call per log: a log added twice would
// get each event twice. The log's state_id must equal thread->id, or the next lookup drops it as
// stale.
void listen(Recording& recording, ThreadLog& log, PyThreadState* thread) {
    Listeners& listeners = g_threads[thread];
    drop_stale(listeners, thread);
    listeners.push_back(Listener{&recording, &log});
    forget_cache();
}

// Finds the entry by log.thread, which must be the thread given to listen. A log that is not
// listening is left alone, and finished_at is not set here.
void unlisten(ThreadLog& log) noexcept {
    auto found = g_threads.find(log.thread);
    if (found == g_threads.end()) {
        return;
    }
    Listeners& listeners = found->second;
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [&](const Listener& listener) { return listener.log == &log; }),
                    listeners.end());
    if (listeners.empty()) {
        g_threads.erase(found);
    }
    forget_cache();
}

// Only looks: unlike listeners_of, it attaches no recording to the thread.
ThreadLog* log_of(const Recording& recording, PyThreadState* thread) noexcept {
    auto found = g_threads.find(thread);
    if (found == g_threads.end()) {
        return nullptr;
    }
    for (const Listener& listener : found->second) {
        if (listener.recording == &recording) {
            return listener.log;
        }
    }
    return nullptr;
}

}  // namespace monitor

#else  // before Python 3.12: the profile hook alone

namespace monitor {

bool available() noexcept { return false; }
void add_recording(const std::shared_ptr<Recording>&) {
    throw std::runtime_error("sys.monitoring needs Python 3.12");
}
void update_events() {}
void remove_recording(const Recording&) noexcept {}
void listen(Recording&, ThreadLog&, PyThreadState*) {}
void unlisten(ThreadLog&) noexcept {}
ThreadLog* log_of(const Recording&, PyThreadState*) noexcept { return nullptr; }

}  // namespace monitor

#endif

namespace monitor {

// The earlier value is kept and put back, so these objects can nest as long as they end in reverse
// order.
Attaching::Attaching(PyThreadState* thread) : before_(g_attaching) { g_attaching = thread; }
Attaching::~Attaching() { g_attaching = before_; }

// Compares addresses and never reads through `thread`, so it may be asked about a state that is
// already freed. A new state at the same address also counts as existing.
bool thread_exists(PyThreadState* thread) noexcept {
    PyThreadState* current = PyThreadState_Get();
    for (PyThreadState* each = PyInterpreterState_ThreadHead(current->interp); each != nullptr;
         each = PyThreadState_Next(each)) {
        if (each == thread) {
            return true;
        }
    }
    return false;
}

}  // namespace monitor

// What a monitored recording does with the events of its logs.

void Recording::monitored_start(ThreadLog& log, PyCodeObject* code) noexcept {
    if (!listening_) {
        if (active_) {
            ++lost_calls_;  // the recording failed (ran out of memory): later calls are counted
        }
        return;
    }
    // Read before the name is looked up, so that the call starts at its event and not after the
    // slower first naming.
    const int64_t now = clock_ticks();
    uint32_t name = cached_name(code);
    if (name == 0) {
        // Naming looks up attributes, which can run other code, so the log is marked as inside an
        // event meanwhile.
        log.in_event = true;
        name = code_name(code, PyEval_GetGlobals());
        log.in_event = false;
    }
    // The code object is the key that monitored_end closes with. Name 0 here means that naming
    // failed, not just that the cache was empty.
    if (name == 0 || !log.open(name, now, reinterpret_cast<PyObject*>(code))) {
        fail_call();
    }
}

void Recording::monitored_end(ThreadLog& log, PyObject* key) noexcept {
    if (listening_) {
        log.close(key, clock_ticks());
    }
}

void Recording::monitored_c_end(ThreadLog& log, PyObject* callable) noexcept {
    if (listening_ && options_.c_calls) {
        log.close(callable, clock_ticks());
    }
}

// Sorts out what is not recorded before looking at listening_, so lost_calls_ grows only for calls
// of C functions that would have been considered. Python functions are left to monitored_start.
void Recording::monitored_c_call(ThreadLog& log, PyObject* callable, PyObject* first) noexcept {
    if (!options_.c_calls) {
        return;
    }
    // What the profile hook reports: built-in functions and methods, named as bound ones.
    PyObject* function = callable;
    // A bound method can wrap a built-in, as types.MethodType(len, x) does, so the function inside
    // decides. The key for open remains `callable`, which is what the end event carries.
    if (Py_TYPE(callable) == &PyMethod_Type) {
        function = PyMethod_GET_FUNCTION(callable);
    }
    const bool c_function = PyCFunction_Check(function) || Py_TYPE(callable) == &PyMethodDescr_Type;
    if (!c_function || is_own_method(function)) {
        return;
    }
    if (!listening_) {
        if (active_) {
            ++lost_calls_;
        }
        return;
    }
    const int64_t now = clock_ticks();
    uint32_t name = 0;
    log.in_event = true;
    if (PyCFunction_Check(function)) {
        name = c_names_.id_of(function);
    } else if (Py_TYPE(callable) == &PyMethodDescr_Type && first != nullptr &&
               PyObject_TypeCheck(first, PyDescr_TYPE(callable))) {
        name = c_names_.id_of_method(callable);
    }
    log.in_event = false;
    if (name != 0) {
        if (!log.open(name, now, callable)) {
            fail_call();
        }
    } else if (PyErr_Occurred()) {
        // Name 0 without an error is a call to pass over, such as str.upper(5), where the first
        // argument does not fit the descriptor's class. With an error set, naming itself failed.
        fail_call();
    }
}

}  // namespace vorel::tracer
