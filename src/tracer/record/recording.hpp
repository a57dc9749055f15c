// Recording: turns the interpreter's profile events into activities of a Tree, natively.
//
// While the program runs, each recorded thread appends compact events to a log of its own (a
// call: its time and the id of its name; a return: its time). Nothing else happens per event:
// no Python object is made, no name is copied, the tree is not touched. Each time a log holds
// a window of events, and when recording stops, one pass over them applies the volume controls
// (include/exclude, depth, shortest kept call), works out which activities the tree will keep
// and sums up the functions (analyse.hpp); only the events of the calls the tree keeps stay, so
// a call that is left out costs nothing once its window is done. When recording stops, what
// stayed is turned into the tree through the core's discover/finish, or written straight out
// as the tree text the tree would have with it (`write_tree_text`), which spares building the
// nodes of a recording that is only saved. A streamed recording writes the calls of each window
// to a journal instead (stream.hpp).
//
// How calls map to activities:
// - A Python call opens an activity named "module:qualname" and its return closes it. A call
//   that ends with an exception gets its return event too, so the logs stay balanced.
// - A generator or coroutine is an activity per run: each resume opens one and each suspension
//   (yield, await) closes it, so its pieces appear where they ran, under whoever resumed it.
// - Built-in (C) functions are recorded only when asked for, as "module:qualname" too.
// - A garbage collection is an activity "gc:collect(GENERATION)" when asked for.
// - Returns of calls that began before recording started are ignored; calls still open when
//   recording stops are finished at the stop time.
// - With all threads, each thread's activities go under an activity "thread:NAME" of its own;
//   otherwise only the thread that starts the recording is recorded, with no such activity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/core_api.hpp"
#include "core/tree.hpp"
#include "tracer/record/clock.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/short_calls.hpp"

namespace vorel::tracer {

namespace py = pybind11;

// Must run once, at module import, before any recording starts: takes the core's entry points,
// the per-code-object slot that caches name ids, and sets up the hook type and the fork guard.
// Throws ImportError when something is missing.
void init_tracer_module(py::module_& module);

struct Options {
    bool c_calls = false;
    bool all_threads = true;
    bool gc = false;
    double min_duration = 0.0;  // seconds; calls shorter than this with nothing kept inside go
    bool build = true;          // stop() builds the tree; else build() or write_tree_text() do
    int64_t max_depth = -1;     // activities below this many levels go; -1 keeps all
    std::vector<std::string> include;  // glob patterns on names; empty keeps every name
    std::vector<std::string> exclude;  // glob patterns on names
    // Streamed recording: the calls that ended go to a journal beside this file as the program
    // runs, and write_tree_text() makes the file from it (see stream.hpp). Empty: not streamed.
    std::string stream_to;
};

// One (start, end) stretch, in seconds, during which a thread was taken from the recording.
using Interruption = std::pair<double, double>;

// What a finished recording saw, for summaries: per name, calls and seconds in total (outermost
// calls only, so recursion is not counted twice) and in the function itself.
struct FunctionStats {
    uint64_t calls = 0;
    double total = 0.0;
    double self = 0.0;
};

class ThreadLog;
class Journal;
class Analysis;

class Recording : public std::enable_shared_from_this<Recording> {
public:
    Recording(std::shared_ptr<Tree> tree, Options options);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Starts recording the calling thread, and with all threads every other thread too, now
    // and as they start. RuntimeError if already started.
    void start();
    // Stops listening everywhere, then builds the logs into the tree (unless the options say
    // not to: then build() or write_tree_text() do it later); calls still open are finished at
    // the stop time. Raises the error that stopped recording early, if any. Does nothing when
    // not started; must be called on the thread that started the recording.
    void stop();
    // Builds the calls that stop() left aside into the tree; does nothing when there are none.
    void build();
    // Writes the tree text that serialize_tree_ would give once build() has run, and a line end,
    // to the file `path`, without building anything. Only while calls are left aside, and only
    // for a tree that holds nothing but its root (RuntimeError otherwise); OSError when the
    // file cannot be written.
    void write_tree_text(const std::string& path);

    bool active() const { return active_; }
    // Whether the recording is streamed to a file (Options::stream_to).
    bool streamed() const { return !options_.stream_to.empty(); }
    const Options& options() const { return options_; }
    const std::shared_ptr<Tree>& tree() const { return tree_; }
    std::vector<Interruption> interruptions() const;
    size_t threads_seen() const { return threads_seen_; }
    uint64_t calls_seen() const { return calls_seen_; }
    // Calls made after the recording failed (ran out of memory), the one that failed included:
    // counted, not recorded.
    uint64_t lost_calls() const { return lost_calls_; }
    // Activities the tree keeps of those recorded, thread activities not counted (after stop).
    uint64_t activities() const { return activities_; }
    // The tree's depth once the recorded activities are in it (after stop).
    uint32_t depth() const { return depth_; }
    // The functions with the most self time, at most `limit`, most first.
    std::vector<std::pair<std::string, FunctionStats>> top_functions(size_t limit) const;
    // Bytes the event logs hold now (while recording, the calls kept so far included; 0 after
    // stop).
    size_t log_bytes() const;

    // Hands a full window of `log` over and empties the log: a streamed recording's to be
    // written out, an unstreamed one's to be analysed in place (only the calls the tree keeps
    // stay); false with the error set when that fails.
    bool hand_over(ThreadLog& log) noexcept;

    // The interpreter's profile callback; `obj` is the hook object of a thread.
    static int hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
    // What sys.monitoring's events do in the log of a thread (see monitor.hpp), when the
    // recording gets its events from there.
    void monitored_start(ThreadLog& log, PyCodeObject* code) noexcept;
    void monitored_end(ThreadLog& log, PyObject* key) noexcept;
    void monitored_c_call(ThreadLog& log, PyObject* callable, PyObject* first) noexcept;
    void monitored_c_end(ThreadLog& log, PyObject* callable) noexcept;
    // Whether the events come from sys.monitoring rather than the profile hook (once started).
    bool monitored() const { return monitored_; }

    // Internal, for the hook object, the thread starter, the gc callback and the fork guard.
    // Times here are readings of the recorder's clock (clock_ticks).
    ThreadLog* attach_current_thread(py::object thread_object);
    // Whether the thread running now ended its recorded run already (its log is finished): what
    // it runs on its way out is not a thread of its own.
    bool finished_here(PyThreadState* thread) const;
    void thread_finished_here() noexcept;
    void note_resumed(ThreadLog& log, int64_t now);
    void on_gc(bool starting, int generation) noexcept;
    void pause_before_fork() noexcept;
    void abandon_after_fork() noexcept;
    bool all_threads() const { return options_.all_threads; }
    bool listening() const { return listening_; }
    int64_t started_ticks() const { return started_.ticks; }

private:
    ThreadLog* attach(PyThreadState* thread, py::object thread_object);
    bool has_log(PyThreadState* thread) const;  // a log of a running thread
public:
    // Words of a thread's window now: the threads that run share kWindowsInAllWords.
    size_t window_words() const;

private:
    void install(const std::shared_ptr<ThreadLog>& log, PyThreadState* thread);
    static py::object thread_object_of(unsigned long ident);
    void hand_back(ThreadLog& log, PyThreadState* thread) noexcept;
    void fail() noexcept;
    void fail_call() noexcept;  // fail() on a call that could not be recorded
    void uninstall_all() noexcept;
    void analyse();
    void keep_window(ThreadLog& log, bool last, int64_t end_rel);
    std::string thread_label(ThreadLog& log);
    void release_logs() noexcept;
    void patch_thread_start();
    void unpatch_thread_start() noexcept;
    void remove_gc_callback() noexcept;
    struct Stream;
    void start_stream();
    void stream_thread(ThreadLog& log);
    py::object text_head();
    void finish_stream();
    void write_streamed(const std::string& path, std::string_view head);
    void export_tables();

    std::shared_ptr<Tree> tree_;
    Options options_;
    std::vector<std::shared_ptr<ThreadLog>> logs_;  // in order of attaching
    bool active_ = false;
    bool listening_ = false;
    bool monitored_ = false;
    PyThreadState* starter_ = nullptr;
    ClockReading started_{0, 0};
    ClockReading stopped_{0, 0};
    TickScale scale_;  // from ticks after the start to nanoseconds after it, once stopped
    // Unstreamed: the analysis of the windows so far, and the line from ticks to nanoseconds
    // through the clocks' readings at the start, at each window and at the stop.
    std::unique_ptr<Analysis> analysis_;
    std::unique_ptr<Checkpoints> clock_;
    bool analysis_failed_ = false;  // memory ran out halfway through a window's analysis
    py::object error_;
    size_t window_words_ = 0;        // the window of a thread alone (stream_window_words)
    bool starting_threads_ = false;  // our starters of threads attach new threads to it
    py::object gc_callback_;
    std::vector<std::pair<int64_t, int64_t>> interruptions_;  // in ticks
    size_t threads_seen_ = 0;
    uint64_t calls_seen_ = 0;
    uint64_t lost_calls_ = 0;
    uint64_t activities_ = 0;
    uint32_t depth_ = 0;
    uint64_t discovered_ = 0;  // activities the build discovers, those the tree drops included
    bool pending_ = false;     // analysed logs wait for build() or write_tree_text()
    std::vector<FunctionStats> stats_;  // by name id
    ShortCalls::Table short_calls_;     // the calls left out for being short
    std::string root_name_;             // the activity open in the tree when recording started
    CFunctionNames c_names_;
    std::unique_ptr<Stream> stream_;    // a streamed recording's writer and running totals
    std::unique_ptr<Journal> journal_;  // its journal, made with the recording, until it starts
    int write_failure_ = 0;             // errno of a journal that could not be written
};

}  // namespace vorel::tracer
