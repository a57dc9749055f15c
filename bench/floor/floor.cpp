// Floors for the benchmarks, as small as they get.
// - noop: a pybind11 function that takes what Tree.discover takes and does nothing; two calls of
//   it are what a discover/finish pair cannot go below.
// - profile hooks that do nothing but what any recorder must: be called at each call and return
//   (profile_hook("none")), and read the clock there, the monotonic clock ("clock_gettime") or
//   the CPU's time-stamp counter ("tsc"). A recorder cannot cost the program less than these.
#include <pybind11/pybind11.h>

#include <time.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <cstdint>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

volatile uint64_t g_sink = 0;  // keeps the readings from being optimised away

int hook_none(PyObject*, PyFrameObject*, int, PyObject*) { return 0; }

int hook_clock(PyObject*, PyFrameObject*, int what, PyObject*) {
    if (what == PyTrace_CALL || what == PyTrace_RETURN) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        g_sink = g_sink + static_cast<uint64_t>(now.tv_nsec);
    }
    return 0;
}

int hook_tsc(PyObject*, PyFrameObject*, int what, PyObject*) {
    if (what == PyTrace_CALL || what == PyTrace_RETURN) {
#if defined(__x86_64__)
        g_sink = g_sink + __rdtsc();
#endif
    }
    return 0;
}

}  // namespace

PYBIND11_MODULE(_floor, m) {
    m.def("noop", [](const std::string&, double, const py::dict&) {});
    m.def(
        "profile_hook",
        [](const std::string& kind) {
            Py_tracefunc hook = nullptr;
            if (kind == "none") {
                hook = &hook_none;
            } else if (kind == "clock_gettime") {
                hook = &hook_clock;
            } else if (kind == "tsc") {
                hook = &hook_tsc;
            } else if (kind != "off") {
                throw std::invalid_argument("kind: none, clock_gettime, tsc or off");
            }
            PyEval_SetProfile(hook, nullptr);
        },
        "install a no-op C profile hook on this thread: none, clock_gettime, tsc; off removes it");
}
