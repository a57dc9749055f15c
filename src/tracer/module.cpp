// vorel._tracer: the native recorder behind `vorel.record` and `vorel trace`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/entry.hpp"
#include "tracer/cpython/interpreter.hpp"
#include "tracer/record/hook.hpp"
#include "tracer/record/monitor.hpp"
#include "tracer/record/recording.hpp"
#include "tracer/sigterm/watcher.hpp"
#include "tracer/spans/spans.hpp"

namespace py = pybind11;
using vorel::Tree;
using vorel::tracer::Recording;

namespace {

// Becomes the Python docstring of Recorder. The literal needs its "doc" delimiter: the text
// contains a closing parenthesis followed by a quote, in "gc:collect(GENERATION)", which would end
// a raw string without one.
const char* const kRecorderDoc = R"doc(Records the calls a program makes into a Tree.

Every Python function call becomes an activity named "module:qualname", timed in seconds by
the monotonic clock (time.monotonic). Each run of a generator or coroutine, from a resume to
the next suspension, is an activity of its own. Built-in functions are recorded too when
c_calls is true, and garbage collections as "gc:collect(GENERATION)" when gc is true.

The hook reads the CPU's time-stamp counter where it runs steadily on every core (the module's
`clock` is then "tsc"; VOREL_CLOCK=monotonic in the environment turns it off) and turns those
readings into monotonic seconds along the line through readings of both clocks taken when
recording starts and stops; elsewhere it reads the monotonic clock itself. Another value of
VOREL_CLOCK than "tsc", "monotonic" or "" makes every Recorder raise ValueError.

With all_threads (the default) every Python thread is recorded, those running when recording
starts and those started meanwhile, each under an activity "thread:NAME" of its own; otherwise
only the thread that starts the recording, with its calls right under the tree's open activity.

While recording, calls go into per-thread logs; the tree gets them when recording stops,
under the activity open in it then, and calls still open are finished at the stop time (with
build=False it gets them from build() instead, and write_tree_text() can write the text of the
tree with them in it without building anything). Then
the volume controls apply: calls whose name matches none of the `include` glob patterns (when
any are given) or one of the `exclude` patterns are left out, their inner calls taking their
place; activities more than max_depth levels deep are left out with everything inside; calls
shorter than min_duration seconds are left out unless something inside them is kept.

With stream_to (a file name; needs build=False) the recording is streamed: each thread's calls
that ended go to a journal beside that file ("FILE.journal") as the program runs, a few
megabytes of log at a time, so that memory stays bounded whatever the number of calls; calls
left out by the volume controls cost nothing once they have returned. After stop(),
write_tree_text(FILE) makes the file from the journal and removes it; there is no tree to build.
The file is compressed when its name ends in ".gz" or ".zst", and so is the journal. A journal
left behind by a process that was killed reads as the tree text of what it holds (see
vorel.compression.open_input).

Every call is counted, also those that are not kept: when recording stops, the tree gets a new
extra dictionary (the old one's items and two more). "vorel.functions" maps each function's
activity name to [file, first line] ([module, 0] for a built-in function). "vorel.short" lists
the calls left out for being short (the concise drop, min_duration), per caller and callee:
[caller, callee, caller_kept, calls, total_s, self_s, recursive, inclusive_s], where caller is
the innermost enclosing call whose name passes the name filters (at the top: the thread's
activity, or the activity open in the tree), caller_kept is 1 when that call is a kept
activity, total_s counts the time of calls made while the callee was not running already,
self_s their time less the calls inside them, recursive how many were made while the callee
was running already, and inclusive_s the time of all of them (what they took from their
caller). So a function's calls are its activities plus the calls of its rows as callee.
Calls left out by include, exclude or max_depth are in neither. Functions that share
"module:qualname" are told apart by their file and first line: the first to come by a name has
it, another gets "module:qualname@LINE" (then "@LINE#2", ...); multiprocessing's "__mp_main__"
is named "__main__".

All recorded activities share one empty extra dictionary; give a node a dictionary of its own
before putting data into it. A program that takes the thread over with another profiler
interrupts the recording until it puts the profiler that sys.getprofile() gave it back (see
`interruptions`). In a forked child, recording stops and the logs are released.
)doc";

// Turns an include or exclude argument into a list of patterns: None gives an empty list, a lone
// string a list of one, anything else must convert to a list of strings. An empty include list
// lets every name through and an empty exclude list leaves none out (see Analysis::name_passes).
std::vector<std::string> patterns(const py::object& value) {
    if (value.is_none()) {
        return {};
    }
    // pybind11 does not convert a str to a vector of strings, so a single pattern such as "json:*"
    // is wrapped here instead of failing in the cast below.
    if (py::isinstance<py::str>(value)) {
        return {value.cast<std::string>()};
    }
    // Throws py::cast_error when the value is no sequence or one of its items is not a string.
    return value.cast<std::vector<std::string>>();
}

}  // namespace

VOREL_MODULE(_tracer, m) {
    m.doc() = "Native call recorder of the vorel package.";
    // What the recorder reads of the interpreter's internals is checked first (see
    // tracer/cpython); without a match it reads through the public API.
    vorel::tracer::cpython::check_layout();
    m.attr("built_for") = vorel::tracer::cpython::kVersion;
    // Copied once, at import: it has to come after check_layout(), and a later change of
    // g_frame_in_place would not show in the attribute.
    m.attr("frames_in_place") = vorel::tracer::cpython::g_frame_in_place;
    // Where the recordings' events come from: sys.monitoring from Python 3.12 on, unless every
    // tool id is taken when one starts; the profile hook before.
    m.attr("events") = vorel::tracer::monitor::available() ? "sys.monitoring" : "profile";
    vorel::tracer::init_tracer_module(m);
    vorel::tracer::init_spans(m);

    m.def("watch_sigterm", &vorel::tracer::watch_sigterm,
          "put a native handler in front of the SIGTERM handler just installed with "
          "signal.signal, which keeps sending SIGTERM to the main thread until that handler "
          "calls sigterm_taken_over() (at most 30 s, then SIGTERM ends the process): a signal "
          "that comes just before the main thread blocks would otherwise wait with it. Call it "
          "on the main thread; False if the system refused");
    m.def("sigterm_taken_over", &vorel::tracer::sigterm_taken_over,
          "tell the SIGTERM watcher that the Python-level handler runs");

    // The shared_ptr holder lets C++ code share ownership of a Recording with its Python object.
    // The class object stays in a variable because the loop at the end looks up its methods.
    py::class_<Recording, std::shared_ptr<Recording>> recorder(m, "Recorder", kRecorderDoc);
    recorder
        .def(py::init([](std::shared_ptr<Tree> tree, bool c_calls, bool all_threads, bool gc,
                         double min_duration, const py::object& include, const py::object& exclude,
                         const py::object& max_depth, bool build, const py::object& stream_to) {
                 // All arguments are checked and converted before the Recording is made, so a bad
                 // one raises without leaving a half-made recorder. Python gets the options only
                 // through read-only properties afterwards.
                 vorel::tracer::Options options;
                 options.c_calls = c_calls;
                 options.all_threads = all_threads;
                 options.gc = gc;
                 // In seconds here; Analysis turns it into whole nanoseconds, so 0.25 becomes
                 // 250000000. A call that lasts exactly that long is kept, since the test there is
                 // duration >= min_ns_.
                 options.min_duration = min_duration;
                 options.build = build;
                 // build is true by default, so giving stream_to alone raises: the caller has to
                 // pass build=False as well.
                 if (!stream_to.is_none()) {
                     if (build) {
                         throw py::value_error("a streamed recording needs build=False");
                     }
                     // os.fsencode takes str, bytes and path objects and encodes them as Python's
                     // own file functions do, so names that are not valid text survive too.
                     // Another type raises TypeError, which passes through to the caller.
                     const py::bytes encoded =
                         py::module_::import("os").attr("fsencode")(stream_to);
                     options.stream_to = std::string(encoded);
                     // A null byte would end the name early wherever it is used as a C string:
                     // "a\0b" would name the file "a". Python strings may contain one, so it is
                     // looked for here.
                     if (options.stream_to.empty() ||
                         options.stream_to.find('\0') != std::string::npos) {
                         throw py::value_error("stream_to must name a file");
                     }
                 }
                 // A name has to match at least one include pattern, if there are any, and no
                 // exclude pattern. With include "app:*" and exclude "app:_*", "app:run" passes,
                 // while "app:_load" matches both and is left out.
                 options.include = patterns(include);
                 options.exclude = patterns(exclude);
                 // With None the default of Options stays.
                 if (!max_depth.is_none()) {
                     options.max_depth = max_depth.cast<int64_t>();
                     // The analysis reads a negative limit as no limit at all, so a negative
                     // argument is refused rather than silently recording every level. 0 is
                     // allowed and keeps no calls: a call whose name passes the filters is at
                     // level 1 or deeper.
                     if (options.max_depth < 0) {
                         throw py::value_error("max_depth must be 0 or more");
                     }
                 }
                 return std::make_shared<Recording>(std::move(tree), std::move(options));
             }),
             py::arg("tree"), py::kw_only(), py::arg("c_calls") = false,
             py::arg("all_threads") = true, py::arg("gc") = false, py::arg("min_duration") = 0.0,
             py::arg("include") = py::none(), py::arg("exclude") = py::none(),
             py::arg("max_depth") = py::none(), py::arg("build") = true,
             py::arg("stream_to") = py::none())
        .def_property_readonly("tree", &Recording::tree, "the tree being recorded into")
        .def_property_readonly("streamed", &Recording::streamed,
                               "whether the recording is streamed to a file (stream_to)")
        .def_property_readonly(
            "c_calls", [](const Recording& self) { return self.options().c_calls; },
            "whether built-in function calls are recorded")
        .def_property_readonly(
            "all_threads", [](const Recording& self) { return self.options().all_threads; },
            "whether every thread is recorded, or only the one that starts the recording")
        .def_property_readonly(
            "interruptions",
            [](const Recording& self) {
                // A new list on each access; changing it in Python does not change the recorder.
                py::list result;
                for (const auto& [start, end] : self.interruptions()) {
                    result.append(py::make_tuple(start, end));
                }
                return result;
            },
            "(start, end) of each stretch, in monotonic seconds, during which a thread was "
            "taken from the recording by another profiler (or sys.setprofile)")
        .def_property_readonly("threads", &Recording::threads_seen,
                               "how many threads made recorded calls (after stop)")
        .def_property_readonly("calls", &Recording::calls_seen,
                               "how many calls were seen, before the volume controls (after stop)")
        .def_property_readonly("lost_calls", &Recording::lost_calls,
                               "how many calls were not recorded because the recording had "
                               "failed (run out of memory): the call it failed on and every one "
                               "after it (after stop); 0 when it did not fail")
        .def_property_readonly("activities", &Recording::activities,
                               "how many recorded activities the tree keeps, thread activities "
                               "not counted (after stop)")
        .def_property_readonly("depth", &Recording::depth,
                               "the tree's depth with the recorded activities in it (after stop)")
        .def_property_readonly("log_bytes", &Recording::log_bytes,
                               "bytes the per-thread logs hold now (0 once the tree has them)")
        .def(
            "top_functions",
            [](const Recording& self, size_t limit) {
                // Take a function that runs for 10 s and calls itself once for 4 s of them. It has
                // 2 calls and a total of 10 s, because only the outermost call adds to the total,
                // and its self time is 6 s + 4 s = 10 s.
                py::list result;
                for (const auto& [name, stats] : self.top_functions(limit)) {
                    result.append(py::make_tuple(name, stats.calls, stats.total, stats.self));
                }
                return result;
            },
            py::arg("limit") = 10,
            "after stop: (name, calls, total seconds, self seconds) of the functions with the most "
            "self time, most first; total counts recursive calls once. Calls left out by name "
            "(include/exclude) are not counted: their own time is their caller's")
        .def_property_readonly("active", &Recording::active,
                               "whether the recorder is between start() and stop()")
        .def("start", &Recording::start, "start recording")
        .def("build", &Recording::build,
             "put the calls that stop() left aside (build=False) into the tree; does nothing when "
             "none wait")
        .def(
            "write_tree_text",
            [](Recording& self, const py::object& path) {
                // The same conversion as for stream_to, so both accept the same kinds of path and
                // yield the same bytes for a name.
                const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
                std::string bytes(encoded);
                // As with stream_to, a null byte would cut the name short in a C string and the
                // text could land in another file.
                if (bytes.find('\0') != std::string::npos) {
                    throw py::value_error("embedded null byte");
                }
                self.write_tree_text(bytes);
            },
            py::arg("path"),
            "with build=False, between stop() and build(): write to the file `path` the tree "
            "text that serialize_tree_ would give for the tree with the recorded calls built "
            "into it, and a line end, without building it (compressed when the name ends in "
            "'.gz' or '.zst'). The tree must hold nothing but its root")
        .def("stop", &Recording::stop,
             "stop recording; calls still open are finished now. Raises the error that ended "
             "the recording early, if one did, once the calls recorded before it are in: "
             "MemoryError saying how many calls were recorded and lost when memory ran out")
        .def(
            "run",
            [](Recording& self, const py::object& code, const py::dict& globals) {
                // PyEval_EvalCode treats its argument as a code object without checking it. The
                // test comes before start(), so a wrong argument raises without starting a
                // recording.
                if (!PyCode_Check(code.ptr())) {
                    throw py::type_error("run() needs a code object");
                }
                // When this throws, the code is not run and there is nothing to stop.
                self.start();
                // The globals serve as locals too, so names assigned at the top level of the code
                // land in that dictionary, as they do in a module. The result is a new reference,
                // or null with a Python error set.
                PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
                if (result == nullptr) {
                    // The program's own error wins over anything stopping may raise.
                    py::error_already_set error;
                    // The constructor of `error` has taken the Python error out of the
                    // interpreter, so stop() runs with none set. The recording is stopped here as
                    // well, or it would go on after run() has failed; whatever stop() throws is
                    // dropped.
                    try {
                        self.stop();
                    } catch (py::error_already_set&) {
                    } catch (const std::exception&) {
                    }
                    // Thrown outside the handlers above, so the caller gets the program's
                    // exception with its traceback whether or not stop() failed.
                    throw error;
                }
                // Takes over the new reference before stop() is called: if stop() throws, the
                // result is released on the way out instead of leaking.
                auto value = py::reinterpret_steal<py::object>(result);
                // Unlike on the failure path, an error from stop() reaches the caller here, and
                // the program's result is then lost.
                self.stop();
                return value;
            },
            py::arg("code"), py::arg("globals"),
            "record one run of a code object in the given globals, like exec(code, globals)")
        .def("__enter__",
             [](Recording& self) {
                 // `with recorder as t` binds the tree, not the recorder. Keep a separate name for
                 // the recorder if its figures are wanted after the block.
                 self.start();
                 return self.tree();
             })
        .def("__exit__", [](Recording& self, const py::args&) {
            // Runs however the block ends; the three exception arguments are accepted and not
            // looked at. An error raised by stop() leaves the with statement in place of the
            // block's own exception, whereas run() lets the program's error win.
            self.stop();
            // False tells Python not to suppress an exception from the block.
            return false;
        });
    // The recorder's own methods stop it from inside: a C call that can never return into the
    // recording (Python 3.12 on reports calls of C methods bound to instances, such as
    // __exit__, which 3.11 did not).
    for (const char* method : {"stop", "__exit__"}) {
        // Has to come after the definitions above, since the methods are looked up on the finished
        // class by name. A method renamed there must be renamed in this list too, or the lookup
        // fails and with it the import.
        vorel::tracer::note_own_method(recorder.attr(method).ptr());
    }
}
