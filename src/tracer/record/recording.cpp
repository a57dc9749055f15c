/*
 * Carries a recording through its life: start() reads the clocks, picks the source of events and
 * gives threads their logs, and stop() tears all that down and turns what was logged into tree
 * data. The logs, the clock readings and the two flags active_ and listening_ are the state both
 * ends share. Errors met while events arrive are not raised on the spot: fail() stores the first
 * one and ends listening, and stop() raises it once the results are in place. Sums over functions
 * and short calls end up in the tree's extra, which needs the analysis done and the logs still
 * held.
 */
#include "tracer/record/recording.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include "tracer/record/analyse.hpp"
#include "tracer/record/build.hpp"
#include "tracer/record/fork_guard.hpp"
#include "tracer/record/hook.hpp"
#include "tracer/record/monitor.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/stream.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

void init_tracer_module(py::module_& module) {
    // Importing _vorel registers Tree for pybind11 and publishes the core's entry points.
    py::module_::import("_vorel");
    // The shared data is there only after the import above, so the two steps cannot be swapped.
    g_core = static_cast<const CoreApi*>(py::get_shared_data(kCoreApiKey));
    if (g_core == nullptr) {
        throw py::import_error("_vorel does not offer the tree core to other modules");
    }
    init_names();
    init_hook_type();
    // The clock has to be chosen before its name is published on the module.
    choose_clock();
    module.attr("clock") = clock_name();
    install_fork_guard(module);
}

// Checks all options up front, so that a bad one is refused before any hook, patch or callback
// exists.
Recording::Recording(std::shared_ptr<Tree> tree, Options options)
    : tree_(std::move(tree)), options_(std::move(options)) {
    if (!tree_) {
        throw py::type_error("a recording needs a Tree");
    }
    // The second test catches NaN, which is not below 0 but is the one value that differs from
    // itself.
    if (options_.min_duration < 0 || options_.min_duration != options_.min_duration) {
        throw py::value_error("min_duration must be a number of seconds, 0 or more");
    }
    if (!clock_refusal().empty()) {
        throw py::value_error(clock_refusal());
    }
    if (!options_.stream_to.empty()) {
        journal_ = make_journal(options_.stream_to);  // refused now rather than when it starts
    }
}

// The fork guard was given a bare pointer to this object, so it is told to drop it even when
// stop() never ran.
Recording::~Recording() { unguard_recording(this); }

void Recording::start() {
    if (active_) {
        throw std::runtime_error("the recording is already started");
    }
    if (!logs_.empty()) {
        throw std::runtime_error("a recording records once; make a new one");
    }
    // stop() compares its own thread with this one and refuses to run elsewhere.
    starter_ = PyThreadState_Get();
    // A copy of the name, because the tree's stack may change before export_tables() uses it for
    // calls made directly under the root caller. It is empty when no activity is open.
    root_name_ = tree_->stk.empty() ? std::string() : std::string(tree_->stk.back()->name());
    started_ = read_clocks();
    if (!options_.stream_to.empty()) {
        start_stream();
    } else {
        analysis_ = std::make_unique<Analysis>(options_, tree_->mode == 0, tree_->zin_threshold,
                                               started_.ns);
        clock_ = std::make_unique<Checkpoints>(started_);
    }
    error_ = py::object();
    active_ = true;
    listening_ = true;
    guard_recording(this);
    try {
        // Imports and patching first: nothing of ours is to be recorded.
        if (options_.all_threads) {
            // Threads are named after their threading.Thread (the main thread "MainThread"),
            // also in a program that never imports the module itself.
            py::module_::import("threading");
        }
        if (options_.gc) {
            // The callback sits in the interpreter's gc.callbacks list and the recording holds it
            // too. A strong pointer in it would keep the recording alive for as long as it is
            // listed; with a weak one, a recording that is gone is skipped.
            std::weak_ptr<Recording> weak = weak_from_this();
            gc_callback_ = py::cpp_function([weak](const py::str& phase, const py::dict& info) {
                if (auto recording = weak.lock()) {
                    const int generation =
                        info.contains("generation") ? py::cast<int>(info["generation"]) : 0;
                    // Any phase other than "start" counts as the end of a collection.
                    recording->on_gc(std::string(phase) == "start", generation);
                }
            });
            py::module_::import("gc").attr("callbacks").attr("append")(gc_callback_);
        }
        monitored_ = false;
        if (monitor::available()) {
            try {
                monitor::add_recording(shared_from_this());
                // Set only after add_recording() has succeeded, since on_gc() relies on this flag
                // to decide where to look for a thread's log.
                monitored_ = true;
            } catch (const std::runtime_error&) {
                // No free tool id: the profile hook, as before Python 3.12.
            }
        }
        if (options_.all_threads) {
            // Patched before the walk over running threads, so that a thread starting meanwhile is
            // not missed; has_log() keeps one that is already attached from getting a second log.
            patch_thread_start();
            for (PyThreadState* thread = PyInterpreterState_ThreadHead(starter_->interp);
                 thread != nullptr; thread = PyThreadState_Next(thread)) {
                if (thread != starter_ && !has_log(thread)) {
                    attach(thread, thread_object_of(thread->thread_id));
                }
            }
        }
        // The starting thread comes last, because the work above runs on it and would otherwise
        // happen with its log already attached.
        if (!has_log(starter_)) {
            attach(starter_,
                   options_.all_threads ? thread_object_of(starter_->thread_id) : py::none());
        }
        if (monitored_) {
            monitor::update_events();
        }
    } catch (...) {
        // Undoes the steps above and rethrows. Listening ends first, so a collection during the
        // clean-up is ignored, and emptying logs_ keeps start() from taking this for a recording
        // that has already run.
        listening_ = false;
        active_ = false;
        if (gc_callback_) {
            py::module_::import("gc").attr("callbacks").attr("remove")(gc_callback_);
            gc_callback_ = py::object();
        }
        unpatch_thread_start();
        uninstall_all();
        logs_.clear();
        stream_.reset();
        analysis_.reset();
        throw;
    }
}

// Removal may fail, for instance when the program has emptied gc.callbacks itself. That error is
// swallowed, and the reference is dropped either way, so a second call does nothing.
void Recording::remove_gc_callback() noexcept {
    if (!gc_callback_) {
        return;
    }
    try {
        py::module_::import("gc").attr("callbacks").attr("remove")(gc_callback_);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    gc_callback_ = py::object();
}

// The gap runs from the last time noted in the log to now. With last at 100 and now at 400 it
// stores (100, 400) and moves last to 400, so the next gap cannot overlap this one.
void Recording::note_resumed(ThreadLog& log, int64_t now) {
    interruptions_.emplace_back(log.last, now);
    log.last = now;
}

std::vector<Interruption> Recording::interruptions() const {
    // While recording, the line from ticks to nanoseconds runs through the clocks' readings now.
    const TickScale scale = active_ ? TickScale(started_, read_clocks()) : scale_;
    // Gaps are kept in ticks and converted only here. If recording started at tick 1000 and 5 s,
    // at 2 ns a tick, then tick 1500 is 500 ticks or 1000 ns later, which gives 5.000001 s.
    auto seconds = [&](int64_t ticks) {
        return seconds_of_ns(started_.ns + scale.ns_after(ticks - started_.ticks));
    };
    std::vector<Interruption> result;
    result.reserve(interruptions_.size());
    for (const auto& [start, end] : interruptions_) {
        result.emplace_back(seconds(start), seconds(end));
    }
    return result;
}

void Recording::stop() {
    if (!active_) {
        return;
    }
    PyThreadState* thread = PyThreadState_Get();
    if (thread != starter_) {
        throw std::runtime_error("a recording must stop on the thread that started it");
    }
    // Read before the teardown, so its cost is not counted in calls that are still open.
    stopped_ = read_clocks();
    scale_ = TickScale(started_, stopped_);
    // on_gc() tests this flag, so collections set off by the teardown leave no trace.
    listening_ = false;
    active_ = false;
    unguard_recording(this);
    unpatch_thread_start();
    remove_gc_callback();
    uninstall_all();
    for (const auto& log : logs_) {
        // A thread taken from us (sys.setprofile, another profiler) and never handed back.
        if (!log->finished() && !log->installed_at_stop) {
            interruptions_.emplace_back(log->last, stopped_.ticks);
        }
    }
    try {
        if (stream_) {
            finish_stream();
            // Needs the finished sums, and the logs as well, because thread labels are read from
            // them.
            export_tables();
        } else {
            // A window analysed halfway cannot be used, so nothing is built. analyse() is skipped,
            // which is why the count is added up from the logs here.
            if (analysis_failed_) {
                for (const auto& log : logs_) {
                    calls_seen_ += log->events;
                }
                PyErr_SetString(
                    PyExc_MemoryError,
                    ("the recording ran out of memory after " + std::to_string(calls_seen_) +
                     " calls, while it analysed them: none of them is kept")
                        .c_str());
                // error_already_set takes over the Python error that is pending, so the message
                // must be set before it is constructed.
                throw py::error_already_set();
            }
            analyse();
            export_tables();
            if (options_.build) {
                build();
            }
        }
    } catch (...) {
        release_logs();
        throw;
    }
    // Raised only after the results are stored, so what was recorded before the failure is kept.
    // Moving it out leaves error_ empty.
    if (error_) {
        py::object error = std::move(error_);
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_MemoryError)) {
            // The bare MemoryError of an allocation says nothing of what was kept.
            auto calls = [](uint64_t count) {
                return std::to_string(count) + (count == 1 ? " call" : " calls");
            };
            // With 1200 calls seen and 1 lost this reads "the recording ran out of memory after
            // 1200 calls; 1 call made later was not recorded".
            const std::string message = "the recording ran out of memory after " +
                                        calls(calls_seen_) + "; " + calls(lost_calls_) +
                                        " made later " + (lost_calls_ == 1 ? "was" : "were") +
                                        " not recorded";
            PyErr_SetString(PyExc_MemoryError, message.c_str());
            throw py::error_already_set();
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

// Runs on the thread that set off the collection and writes to that thread's log, if this
// recording has one.
void Recording::on_gc(bool starting, int generation) noexcept {
    if (!listening_) {
        return;
    }
    PyThreadState* thread = PyThreadState_Get();
    ThreadLog* found = nullptr;
    if (monitored_) {
        found = monitor::log_of(*this, thread);
    } else if (is_our_hook(thread)) {
        // The cast is valid only because is_our_hook() was checked first. The hook may still
        // belong to another recording, whose log must not be touched.
        auto* hook = reinterpret_cast<HookObject*>(thread->c_profileobj);
        found = hook->recording == this ? hook->log : nullptr;
    }
    if (found == nullptr) {
        return;
    }
    ThreadLog& log = *found;
    const int64_t now = clock_ticks();
    if (starting) {
        // Py_None is the key that marks a collection among the open calls. The clamp keeps the
        // index within the three names, so a generation of 5 uses the last one.
        if (!log.open(g_gc_names[std::clamp(generation, 0, 2)], now, Py_None)) {
            PyErr_Clear();
        }
    } else if (!log.keys.empty() && log.keys.back() == Py_None) {
        log.close(Py_None, now);
    }
}

// Keeps the first error for stop() and clears the later ones. active_ stays true, so stop() still
// does its full work.
void Recording::fail() noexcept {
    listening_ = false;
    if (!error_ && PyErr_Occurred()) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // Only the value is kept, so it has to be a real exception object with its traceback
        // attached; the references to type and traceback are then given up.
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr && traceback != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        error_ = py::reinterpret_steal<py::object>(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    PyErr_Clear();
}

void Recording::fail_call() noexcept {
    ++lost_calls_;
    fail();
}

size_t Recording::log_bytes() const {
    size_t total = 0;
    for (const auto& log : logs_) {
        total += log->bytes();
    }
    return total;
}

// stats_ shares its index with g_names. Ids belong to the whole process, so those without calls in
// this recording are skipped. Equal self times are ordered by name: c at 0.9 s, then a and b at
// 0.5 s each; a limit of 2 keeps c and a.
std::vector<std::pair<std::string, FunctionStats>> Recording::top_functions(size_t limit) const {
    std::vector<std::pair<std::string, FunctionStats>> result;
    for (size_t id = 0; id < stats_.size(); ++id) {
        if (stats_[id].calls > 0) {
            result.emplace_back(g_names[id], stats_[id]);
        }
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return a.second.self != b.second.self ? a.second.self > b.second.self : a.first < b.first;
    });
    if (result.size() > limit) {
        result.resize(limit);
    }
    return result;
}

// The functions recorded and the short calls, into the tree's extra: "vorel.functions" maps each
// function's name to [file, first line] ([module, 0] for a C function), "vorel.short" lists
// [caller, callee, caller kept, calls, total seconds, self seconds, recursive calls, inclusive
// seconds] rows (see short_calls.hpp),
// in the order of their names. A tree recorded into before keeps what it had, and gets more.
void Recording::export_tables() {
    // A new dictionary for the tree: the one it has may be shared (the default of Tree()).
    py::object tree = py::cast(tree_);
    py::dict extra;
    const py::object before = tree.attr("extra");
    // An extra that is not a dictionary is not carried over.
    if (py::isinstance<py::dict>(before)) {
        extra.attr("update")(before);
    }
    py::dict functions;
    if (py::object had = extra.attr("get")("vorel.functions"); py::isinstance<py::dict>(had)) {
        functions.attr("update")(had);
    }
    // Starts at 1 because id 0 means no name. A function already listed by an earlier recording
    // gets its entry overwritten.
    for (size_t id = 1; id < stats_.size(); ++id) {
        if (stats_[id].calls > 0) {
            const Place& place = g_places[id];
            functions[py::str(g_names[id])] = py::list(py::make_tuple(place.file, place.line));
        }
    }
    // The number stands for one of three things: the root, a thread counted from kThreadCaller, or
    // a name id. kThreadCaller + 2 gives the label of the third log attached.
    auto caller_name = [&](uint64_t caller) -> std::string {
        if (caller == kRootCaller) {
            return root_name_;
        }
        if (caller >= kThreadCaller) {
            const size_t number = static_cast<size_t>(caller - kThreadCaller);
            return number < logs_.size() ? logs_[number]->label : std::string("thread:?");
        }
        return g_names[caller];
    };
    std::vector<std::tuple<std::string, std::string, bool, ShortCalls::Row>> rows;
    rows.reserve(short_calls_.size());
    for (const auto& [key, row] : short_calls_) {
        rows.emplace_back(caller_name(std::get<0>(key)), g_names[std::get<1>(key)],
                          std::get<2>(key), row);
    }
    // Sorted by text, not by id, since ids follow the order in which functions were first met and
    // differ between runs. For the same pair of names, the row whose caller was not kept comes
    // first.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
    py::list table;
    if (py::object had = extra.attr("get")("vorel.short"); py::isinstance<py::list>(had)) {
        table = py::list(had);
    }
    for (const auto& [caller, callee, kept, row] : rows) {
        // Times are summed as whole nanoseconds and become seconds only here: 1500000 is written
        // as 0.0015.
        table.append(py::list(py::make_tuple(caller, callee, kept ? 1 : 0, row.calls,
                                             static_cast<double>(row.total) * 1e-9,
                                             static_cast<double>(row.self) * 1e-9, row.recursive,
                                             static_cast<double>(row.inclusive) * 1e-9)));
    }
    extra[py::str("vorel.functions")] = functions;
    extra[py::str("vorel.short")] = table;
    tree.attr("extra") = extra;
}

// Logs are shared pointers, so clearing the vector drops only this object's references; release()
// is therefore called on each one first. With pending_ off, no calls count as left aside any more.
void Recording::release_logs() noexcept {
    for (const auto& log : logs_) {
        log->release();
    }
    logs_.clear();
    pending_ = false;
}

}  // namespace vorel::tracer
