// The threads of a recording: attaching a log to each, starting new threads with the hook in
// place, and naming their activities.
#include <Python.h>

#include "tracer/record/clock.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/recording.hpp"
#include "tracer/record/stream.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

ThreadLog* Recording::attach(PyThreadState* thread, py::object thread_object) {
    auto log = std::make_shared<ThreadLog>(*this, thread, std::move(thread_object), clock_ticks());
    log->number = static_cast<uint32_t>(logs_.size());
    if (stream_) {
        log->window_words = stream_window_words();
        stream_thread(*log);  // its activity, in the order of attaching
    }
    logs_.push_back(log);
    log->previous_func = thread->c_profilefunc;
    log->previous_obj = Py_XNewRef(thread->c_profileobj);
    try {
        install(log, thread);
    } catch (...) {
        Py_CLEAR(log->previous_obj);
        logs_.pop_back();
        throw;
    }
    return log.get();
}

ThreadLog* Recording::attach_current_thread(py::object thread_object) {
    PyThreadState* thread = PyThreadState_Get();
    for (const auto& log : logs_) {
        if (log->thread == thread && !log->finished()) {
            if (log->hook == nullptr) {
                // The thread was taken from us and comes back (threading.setprofile with
                // the hook of another thread): the same log goes on.
                install(log, thread);
                note_resumed(*log, clock_ticks());
            }
            return log.get();
        }
    }
    if (thread_object.is_none()) {
        thread_object = thread_object_of(thread->thread_id);
    }
    return attach(thread, std::move(thread_object));
}

py::object Recording::thread_object_of(unsigned long ident) {
    // The threading module knows the names of the threads it made (and of the main thread).
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (threading == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    auto module = py::reinterpret_steal<py::object>(threading);
    try {
        py::object active = module.attr("_active");
        py::object found = active.attr("get")(py::int_(ident));
        return found;
    } catch (py::error_already_set&) {
        return py::none();
    }
}

void Recording::patch_thread_start() {
    // Threads started while recording get their hook before their first call, through a
    // starter of ours in place of _thread.start_new_thread (which threading uses too).
    py::module_ thread_module = py::module_::import("_thread");
    saved_start_thread_ = thread_module.attr("start_new_thread");
    std::weak_ptr<Recording> weak = weak_from_this();
    py::object original = saved_start_thread_;
    py::cpp_function starter(
        [weak, original](py::object function, py::object args, py::object kwargs) {
            py::cpp_function bootstrap([weak, function, args, kwargs]() {
                auto recording = weak.lock();
                if (recording && recording->listening()) {
                    // threading.Thread starts its threads with its own _bootstrap method.
                    py::object owner = py::getattr(function, "__self__", py::none());
                    py::object threading = py::module_::import("threading");
                    if (!py::isinstance(owner, threading.attr("Thread"))) {
                        owner = py::none();
                    }
                    recording->attach_current_thread(owner);
                }
                recording.reset();
                py::object result =
                    kwargs.is_none() ? function(*args) : function(*args, **kwargs.cast<py::dict>());
                if (auto again = weak.lock()) {
                    again->thread_finished_here();
                }
                return result;
            });
            return original(bootstrap, py::tuple());
        },
        py::arg("function"), py::arg("args"), py::arg("kwargs") = py::none());
    thread_start_ = starter;
    thread_module.attr("start_new_thread") = starter;
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (threading != nullptr) {
        auto module = py::reinterpret_steal<py::object>(threading);
        saved_threading_start_ = module.attr("_start_new_thread");
        module.attr("_start_new_thread") = starter;
    } else {
        PyErr_Clear();
    }
}

void Recording::unpatch_thread_start() noexcept {
    if (!thread_start_) {
        return;
    }
    try {
        py::module_ thread_module = py::module_::import("_thread");
        if (py::object(thread_module.attr("start_new_thread")).is(thread_start_)) {
            thread_module.attr("start_new_thread") = saved_start_thread_;
        }
        PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
        if (threading != nullptr) {
            auto module = py::reinterpret_steal<py::object>(threading);
            if (py::object(module.attr("_start_new_thread")).is(thread_start_)) {
                module.attr("_start_new_thread") =
                    saved_threading_start_ ? saved_threading_start_ : saved_start_thread_;
            }
        } else {
            PyErr_Clear();
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    thread_start_ = py::object();
    saved_start_thread_ = py::object();
    saved_threading_start_ = py::object();
}

void Recording::thread_finished_here() noexcept {
    PyThreadState* thread = PyThreadState_Get();
    for (const auto& log : logs_) {
        if (log->thread == thread && !log->finished()) {
            log->finished_at = clock_ticks();
            log->close_from(0, log->finished_at);
            hand_back(*log, thread);
            // A streamed recording writes out what an ended thread holds now, not at the stop:
            // a program that runs many threads one after the other keeps none of their logs.
            if (stream_ && listening_ && !hand_over(*log)) {
                fail();
            }
        }
    }
}

std::string Recording::thread_label(ThreadLog& log) {
    std::string label = "thread-" + std::to_string(log.ident);
    if (log.thread_object.is_none() && !log.finished()) {
        // Recording began before the threading module knew the thread (a process that imports
        // it later): it may know it now, and the thread still has its ident.
        log.thread_object = thread_object_of(log.ident);
    }
    if (!log.thread_object.is_none()) {
        label = str_attr(log.thread_object.ptr(), "name", label.c_str());
    }
    return safe_name("thread:" + label);
}

}  // namespace vorel::tracer
