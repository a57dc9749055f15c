// The threads of a recording: attaching a log to each, starting new threads with the hook in
// place, and naming their activities.
#include <Python.h>

#include <algorithm>
#include <string_view>

#include "tracer/record/clock.hpp"
#include "tracer/record/monitor.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/recording.hpp"
#include "tracer/record/stream.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

ThreadLog* Recording::attach(PyThreadState* thread, py::object thread_object) {
    const monitor::Attaching attaching(thread);
    auto log = std::make_shared<ThreadLog>(*this, thread, std::move(thread_object), clock_ticks());
    log->number = static_cast<uint32_t>(logs_.size());
    window_words_ = stream_window_words();
    log->window_words = window_words_;
    if (stream_) {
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

size_t Recording::window_words() const {
    const size_t chosen = window_words_;
    if (chosen != kStreamWindowWords) {
        return chosen;  // VOREL_STREAM_WINDOW's
    }
    size_t running = 0;
    for (const auto& log : logs_) {
        running += log->finished() ? 0 : 1;
    }
    return std::clamp(kWindowsInAllWords / std::max<size_t>(running, 1), kLeastWindowWords, chosen);
}

bool Recording::has_log(PyThreadState* thread) const {
    const uint64_t id = PyThreadState_GetID(thread);
    return std::any_of(logs_.begin(), logs_.end(), [&](const auto& log) {
        return log->thread == thread && log->state_id == id && !log->finished();
    });
}

bool Recording::finished_here(PyThreadState* thread) const {
    return std::any_of(logs_.begin(), logs_.end(), [&](const auto& log) {
        return log->thread == thread && log->state_id == thread->id && log->finished();
    });
}

ThreadLog* Recording::attach_current_thread(py::object thread_object) {
    PyThreadState* thread = PyThreadState_Get();
    const uint64_t id = PyThreadState_GetID(thread);
    for (const auto& log : logs_) {
        if (log->thread == thread && !log->finished() && log->state_id != id) {
            // An earlier thread at the same address, which ended unseen with its last event.
            log->finished_at = log->last;
            if (log->monitored) {
                monitor::unlisten(*log);
                log->monitored = false;
            }
        }
        if (log->thread == thread && !log->finished()) {
            if (log->hook == nullptr && !log->monitored) {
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

namespace {

// The starters of threads stand in for the interpreter's once for every recording of every thread
// that runs: such recordings may start and stop in any order (one inside another, or on threads of
// their own), and the interpreter's starters come back when the last one stops.
std::vector<std::weak_ptr<Recording>> g_starting;  // the recordings that meet new threads
struct StarterPatch {
    py::object module;
    const char* attribute;
    py::object saved;  // what stood there before
    py::object ours;
};
std::vector<StarterPatch> g_patches;

// What a thread started while recording runs first: it attaches the thread to the recordings,
// then runs `function` as _thread would, and tells the recordings when the thread is done.
py::cpp_function bootstrap_of(py::object function, py::object args, py::object kwargs) {
    return py::cpp_function([function, args, kwargs]() {
        std::vector<std::shared_ptr<Recording>> recordings;
        for (const auto& weak : g_starting) {
            if (auto recording = weak.lock(); recording && recording->listening()) {
                recordings.push_back(std::move(recording));
            }
        }
        if (!recordings.empty()) {
            // threading.Thread starts its threads with its own _bootstrap method.
            py::object owner = py::getattr(function, "__self__", py::none());
            py::object threading = py::module_::import("threading");
            if (!py::isinstance(owner, threading.attr("Thread"))) {
                owner = py::none();
            }
            for (const auto& recording : recordings) {
                recording->attach_current_thread(owner);
            }
        }
        PyObject* result =
            PyObject_Call(function.ptr(), args.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr());
        if (result == nullptr) {
            // Reported against the program's function, as _thread reports it.
            if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
                PyErr_Clear();
            } else {
                cpython::report_thread_error(function.ptr());
            }
        }
        Py_XDECREF(result);
        for (const auto& recording : recordings) {
            recording->thread_finished_here();
        }
    });
}

void install_starters() {
    // _thread's start_new_thread (which threading uses too), and from Python 3.13 on the
    // start_joinable_thread that threading starts its threads with.
    py::module_ thread_module = py::module_::import("_thread");
    py::object start_new = thread_module.attr("start_new_thread");
    py::cpp_function new_starter(
        [start_new](py::object function, py::object args, py::object kwargs) {
            // The checks of _thread.start_new_thread, made before the thread starts.
            if (!PyCallable_Check(function.ptr())) {
                throw py::type_error("first arg must be callable");
            }
            if (!PyTuple_Check(args.ptr())) {
                throw py::type_error("2nd arg must be a tuple");
            }
            if (!kwargs.is_none() && !PyDict_Check(kwargs.ptr())) {
                throw py::type_error("optional 3rd arg must be a dictionary");
            }
            return start_new(bootstrap_of(function, args, kwargs), py::tuple());
        },
        py::arg("function"), py::arg("args"), py::arg("kwargs") = py::none());
    py::object start_joinable = py::getattr(thread_module, "start_joinable_thread", py::none());
    py::object joinable_starter;
    if (!start_joinable.is_none()) {
        joinable_starter = py::cpp_function(
            [start_joinable](py::object function, py::object handle, py::object daemon) {
                if (!PyCallable_Check(function.ptr())) {
                    throw py::type_error("thread function must be callable");
                }
                return start_joinable(bootstrap_of(function, py::tuple(), py::none()),
                                      py::arg("handle") = handle, py::arg("daemon") = daemon);
            },
            py::arg("function"), py::arg("handle") = py::none(), py::arg("daemon") = true);
    }
    auto patch = [](py::object module, const char* attribute, const py::object& ours) {
        if (!py::hasattr(module, attribute)) {
            return;
        }
        g_patches.push_back(StarterPatch{module, attribute, module.attr(attribute), ours});
        module.attr(attribute) = ours;
    };
    patch(thread_module, "start_new_thread", new_starter);
    if (joinable_starter) {
        patch(thread_module, "start_joinable_thread", joinable_starter);
    }
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (threading != nullptr) {
        auto module = py::reinterpret_steal<py::object>(threading);
        patch(module, "_start_new_thread", new_starter);
        if (joinable_starter) {
            patch(module, "_start_joinable_thread", joinable_starter);
        }
    } else {
        PyErr_Clear();
    }
}

void remove_starters() noexcept {
    // Each starter goes back only where ours still stands: the program may have put its own.
    // threading, when imported while recording, took ours from _thread under its own names.
    try {
        PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
        if (threading == nullptr) {
            PyErr_Clear();
        }
        auto module = py::reinterpret_steal<py::object>(threading);
        for (auto it = g_patches.rbegin(); it != g_patches.rend(); ++it) {
            if (py::object(it->module.attr(it->attribute)).is(it->ours)) {
                it->module.attr(it->attribute) = it->saved;
            }
            const char* own = std::string_view(it->attribute) == "start_new_thread"
                                  ? "_start_new_thread"
                                  : "_start_joinable_thread";
            if (threading != nullptr && !it->module.is(module) && py::hasattr(module, own) &&
                py::object(module.attr(own)).is(it->ours)) {
                module.attr(own) = it->saved;
            }
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    g_patches.clear();
}

}  // namespace

void Recording::patch_thread_start() {
    // Threads started while recording are attached before their first call.
    if (g_starting.empty()) {
        install_starters();
    }
    g_starting.push_back(weak_from_this());
    starting_threads_ = true;
}

void Recording::unpatch_thread_start() noexcept {
    if (!starting_threads_) {
        return;
    }
    starting_threads_ = false;
    g_starting.erase(std::remove_if(g_starting.begin(), g_starting.end(),
                                    [this](const std::weak_ptr<Recording>& weak) {
                                        auto held = weak.lock();
                                        return !held || held.get() == this;
                                    }),
                     g_starting.end());
    if (g_starting.empty()) {
        remove_starters();
    }
}

void Recording::thread_finished_here() noexcept {
    PyThreadState* thread = PyThreadState_Get();
    const uint64_t id = PyThreadState_GetID(thread);
    for (const auto& log : logs_) {
        if (log->thread == thread && log->state_id == id && !log->finished()) {
            log->finished_at = clock_ticks();
            log->close_from(0, log->finished_at);
            hand_back(*log, thread);
            // What an ended thread holds is written out or analysed now, not at the stop: a
            // program that runs many threads one after the other keeps none of their logs.
            if (listening_ && !hand_over(*log)) {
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
