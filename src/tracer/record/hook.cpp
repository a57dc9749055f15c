#include "tracer/record/hook.hpp"

#include <algorithm>
#include <vector>

#include "tracer/cpython/interpreter.hpp"
#include "tracer/record/clock.hpp"
#include "tracer/record/monitor.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

PyTypeObject* g_hook_type = nullptr;

namespace {

// The method table entries of note_own_method; a handful at most.
std::vector<const PyMethodDef*> g_own_methods;

void hook_dealloc(PyObject* self) {
    auto* hook = reinterpret_cast<HookObject*>(self);
    if (hook->owner != nullptr) {
        ThreadLog* log = hook->log;
        if (log->hook == self) {
            log->hook = nullptr;
            // A thread that ends lets go of its profiler with no Python frame left running.
            PyThreadState* thread = PyThreadState_Get();
            if (thread == log->thread && !cpython::has_frame(thread) && !log->finished()) {
                log->finished_at = clock_ticks();
            }
        }
        std::shared_ptr<Recording> recording = std::move(*hook->owner);
        std::shared_ptr<ThreadLog> kept = std::move(*hook->log_owner);
        delete hook->owner;
        delete hook->log_owner;
        hook->owner = nullptr;
        hook->log_owner = nullptr;
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// What a profile function put back with sys.setprofile is called with: the events as text.
int event_code(PyObject* event) {
    static const char* const names[] = {"call",   "exception",   "line",     "return",
                                        "c_call", "c_exception", "c_return", "opcode"};
    if (PyUnicode_Check(event)) {
        for (int what = 0; what < 8; ++what) {
            if (PyUnicode_CompareWithASCIIString(event, names[what]) == 0) {
                return what;
            }
        }
    }
    return -1;
}

// Called when a program puts our hook back with sys.setprofile (or threading.setprofile):
// the thread is taken back by the native hook and the event goes on as usual.
PyObject* hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frame = nullptr;
    PyObject* event = nullptr;
    PyObject* arg = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "hook", 3, 3, &frame, &event, &arg)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "a profile hook takes (frame, event, arg)");
        }
        return nullptr;
    }
    auto* hook = reinterpret_cast<HookObject*>(self);
    Recording* recording = hook->recording;
    if (recording == nullptr) {
        Py_RETURN_NONE;
    }
    PyThreadState* thread = PyThreadState_Get();
    PyObject* target = nullptr;
    if (recording->listening()) {
        if (hook->log->thread == thread && !hook->log->finished()) {
            target = self;
        } else if (recording->all_threads()) {
            try {
                ThreadLog* log = recording->attach_current_thread(py::none());
                target = log != nullptr ? log->hook : nullptr;
            } catch (py::error_already_set& error) {
                error.restore();
                return nullptr;
            }
        }
    }
    if (target == nullptr) {
        // Nothing of ours to record here: leave the thread without a profiler.
        if (cpython::set_profile(thread, nullptr, nullptr) != 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (thread->c_profileobj != target || thread->c_profilefunc != &Recording::hook) {
        if (cpython::set_profile(thread, &Recording::hook, target) != 0) {
            return nullptr;
        }
        recording->note_resumed(*reinterpret_cast<HookObject*>(target)->log, clock_ticks());
    }
    const int what = event_code(event);
    if (what >= 0 && PyFrame_Check(frame)) {
        Recording::hook(target, reinterpret_cast<PyFrameObject*>(frame), what, arg);
    }
    Py_RETURN_NONE;
}

}  // namespace

bool is_own_method(PyObject* function) noexcept {
    if (!PyCFunction_Check(function)) {
        return false;
    }
    const PyMethodDef* entry = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    return std::find(g_own_methods.begin(), g_own_methods.end(), entry) != g_own_methods.end();
}

void note_own_method(PyObject* method) {
    PyObject* function =
        PyInstanceMethod_Check(method) ? PyInstanceMethod_GET_FUNCTION(method) : method;
    if (PyCFunction_Check(function)) {
        g_own_methods.push_back(reinterpret_cast<PyCFunctionObject*>(function)->m_ml);
    }
}

void init_hook_type() {
    if (g_hook_type == nullptr) {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&hook_dealloc)},
                                      {Py_tp_call, reinterpret_cast<void*>(&hook_call)},
                                      {0, nullptr}};
        static PyType_Spec hook_type_spec = {"vorel._tracer._Hook", sizeof(HookObject), 0,
                                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                             slots};
        g_hook_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&hook_type_spec));
        if (g_hook_type == nullptr) {
            throw py::error_already_set();
        }
    }
}

void Recording::install(const std::shared_ptr<ThreadLog>& log, PyThreadState* thread) {
    if (monitored_) {
        monitor::listen(*this, *log, thread);
        log->monitored = true;
        return;
    }
    auto owner = std::make_unique<std::shared_ptr<Recording>>(shared_from_this());
    auto log_owner = std::make_unique<std::shared_ptr<ThreadLog>>(log);
    auto* hook = reinterpret_cast<HookObject*>(g_hook_type->tp_alloc(g_hook_type, 0));
    if (hook == nullptr) {
        throw py::error_already_set();
    }
    hook->owner = owner.release();
    hook->log_owner = log_owner.release();
    hook->recording = this;
    hook->log = log.get();
    PyObject* hook_object = reinterpret_cast<PyObject*>(hook);
    if (cpython::set_profile(thread, &Recording::hook, hook_object) != 0) {
        Py_DECREF(hook_object);
        throw py::error_already_set();
    }
    log->hook = hook_object;
    Py_DECREF(hook_object);  // the thread state holds it now
}

void Recording::hand_back(ThreadLog& log, PyThreadState* thread) noexcept {
    if (monitored_) {
        monitor::unlisten(log);
        log.monitored = false;
        return;
    }
    // Puts back the profiler the thread had before, if ours is still the one it has.
    if (log.hook == nullptr || thread->c_profilefunc != &Recording::hook ||
        thread->c_profileobj != log.hook) {
        return;
    }
    Py_tracefunc func = log.previous_func;
    PyObject* obj = log.previous_obj;
    log.previous_obj = nullptr;
    log.previous_func = nullptr;
    if (cpython::set_profile(thread, func, obj) != 0) {
        PyErr_Clear();  // an audit hook refused: leave no profiler rather than ours
        if (cpython::set_profile(thread, nullptr, nullptr) != 0) {
            PyErr_Clear();
        }
    }
    Py_XDECREF(obj);
}

void Recording::uninstall_all() noexcept {
    if (monitored_) {
        for (const auto& log : logs_) {
            if (log->monitored && !log->finished()) {
                // A thread that ended unseen ended with its last event.
                if (monitor::thread_exists(log->thread)) {
                    log->installed_at_stop = true;
                } else {
                    log->finished_at = log->last;
                }
            }
            log->monitored = false;
        }
        monitor::remove_recording(*this);
        return;
    }
    // Only thread states that still exist are touched: a log's thread may be long gone.
    PyThreadState* current = PyThreadState_Get();
    for (PyThreadState* thread = PyInterpreterState_ThreadHead(current->interp); thread != nullptr;
         thread = PyThreadState_Next(thread)) {
        if (!is_our_hook(thread)) {
            continue;
        }
        auto* hook = reinterpret_cast<HookObject*>(thread->c_profileobj);
        if (hook->recording == this) {
            hook->log->installed_at_stop = true;
            hand_back(*hook->log, thread);
        }
    }
}

int Recording::hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    auto* hook = reinterpret_cast<HookObject*>(obj);
    Recording& self = *hook->recording;
    ThreadLog& log = *hook->log;
    if (!self.listening_) {
        if (self.active_) {
            // The recording failed (ran out of memory): later calls are only counted.
            if (what == PyTrace_CALL ||
                (what == PyTrace_C_CALL && self.options_.c_calls && !is_own_method(arg))) {
                ++self.lost_calls_;
            }
        } else if (!log.in_event) {
            // Stopped while another profiler was on top, which has now handed the thread back:
            // pass it on to the profiler we replaced. Nothing of `self` is touched afterwards,
            // since dropping the hook may destroy it.
            PyThreadState* thread = PyThreadState_Get();
            Py_tracefunc func = log.previous_func;
            PyObject* previous = log.previous_obj;
            log.previous_obj = nullptr;
            log.previous_func = nullptr;
            if (cpython::set_profile(thread, func, previous) != 0) {
                PyErr_Clear();
            }
            Py_XDECREF(previous);
        }
        return 0;
    }
    switch (what) {
        case PyTrace_CALL: {
            const int64_t now = clock_ticks();
            PyCodeObject* code = cpython::frame_code(frame);
            uint32_t name = cached_name(code);
            if (name == 0) {
                log.in_event = true;
                PyObject* globals = PyFrame_GetGlobals(frame);
                if (globals == nullptr) {
                    PyErr_Clear();
                }
                name = code_name(code, globals);
                Py_XDECREF(globals);
                log.in_event = false;
            }
            if (name == 0 || !log.open(name, now, reinterpret_cast<PyObject*>(frame))) {
                self.fail_call();
            }
            break;
        }
        case PyTrace_RETURN:
            log.close(reinterpret_cast<PyObject*>(frame), clock_ticks());
            break;
        case PyTrace_C_CALL:
            if (self.options_.c_calls && !is_own_method(arg)) {
                const int64_t now = clock_ticks();
                log.in_event = true;
                const uint32_t name = self.c_names_.id_of(arg);
                log.in_event = false;
                if (name != 0) {
                    if (!log.open(name, now, arg)) {
                        self.fail_call();
                    }
                } else if (PyErr_Occurred()) {
                    self.fail_call();
                }
            }
            break;
        case PyTrace_C_RETURN:
        case PyTrace_C_EXCEPTION:
            if (self.options_.c_calls) {
                log.close(arg, clock_ticks());
            }
            break;
        default:
            break;
    }
    // A recording started inside another one took the thread's hook from it: the other one
    // sees the same calls.
    if (log.previous_func == &Recording::hook && log.previous_obj != nullptr &&
        Py_TYPE(log.previous_obj) == g_hook_type) {
        const auto* outer = reinterpret_cast<HookObject*>(log.previous_obj);
        if (outer->recording != nullptr && outer->recording->listening_) {
            return Recording::hook(log.previous_obj, frame, what, arg);
        }
    }
    return 0;
}

}  // namespace vorel::tracer
