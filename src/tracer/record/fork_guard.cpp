#include "tracer/record/fork_guard.hpp"

#include "tracer/record/stream.hpp"

#include <algorithm>
#include <vector>

#include "tracer/record/monitor.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

namespace {

// Recordings between start and stop, for the fork guard.
std::vector<Recording*> g_active;

void before_fork() {
    for (Recording* recording : g_active) {
        recording->pause_before_fork();
    }
}

void after_fork_in_child() {
    std::vector<Recording*> active;
    active.swap(g_active);
    for (Recording* recording : active) {
        recording->abandon_after_fork();
    }
}

}  // namespace

void install_fork_guard(py::module_& module) {
    // A forked child must not go on recording into logs that nobody will ever read; and the
    // process forks with no thread of ours, as the program made it.
    module.attr("_before_fork") = py::cpp_function(&before_fork);
    module.attr("_after_fork_in_child") = py::cpp_function(&after_fork_in_child);
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = module.attr("_before_fork"),
        py::arg("after_in_child") = module.attr("_after_fork_in_child"));
}

void guard_recording(Recording* recording) { g_active.push_back(recording); }

void unguard_recording(Recording* recording) noexcept {
    auto found = std::find(g_active.begin(), g_active.end(), recording);
    if (found != g_active.end()) {
        g_active.erase(found);
    }
}

void Recording::pause_before_fork() noexcept {
    if (stream_) {
        stream_->pause();
    }
}

void Recording::abandon_after_fork() noexcept {
    listening_ = false;
    active_ = false;
    // Ends here, as far as this child is concerned: its interruptions read in seconds from now.
    stopped_ = read_clocks();
    scale_ = TickScale(started_, stopped_);
    // The child gets its thread starters and gc callbacks back as they were, so that a recording
    // it starts itself (vorel trace follows children) begins from a clean slate.
    unpatch_thread_start();
    remove_gc_callback();
    PyThreadState* thread = PyThreadState_Get();
    for (const auto& log : logs_) {
        if (log->thread == thread) {
            hand_back(*log, thread);
        }
    }
    if (monitored_) {
        monitor::remove_recording(*this);  // the other threads' logs, and the tool id
    }
    release_logs();
    if (stream_) {
        // The parent's: it goes on writing the journal and removes it. Its writer does not run
        // here, so nothing of it is waited for or freed.
        stream_->abandon();
        static_cast<void>(stream_.release());
    }
}

}  // namespace vorel::tracer
