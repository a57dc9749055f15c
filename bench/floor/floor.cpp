// Floors for the benchmarks, as small as they get.
// - noop: a pybind11 function that takes what Tree.discover takes and does nothing; two calls of
//   it are what a discover/finish pair cannot go below.
// - profile hooks that do nothing but what any recorder must: be called at each call and return
//   (profile_hook("none")), and read the clock there, the monotonic clock ("clock_gettime") or
//   the CPU's time-stamp counter ("tsc"). A recorder cannot cost the program less than these.
// - monitoring_callback: a native callable for sys.monitoring (Python 3.12 on) that returns at
//   once, or reads the time-stamp counter first ("tsc"): the floor of a recorder on those events.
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

PyObject* monitor_none(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyObject* monitor_tsc(PyObject*, PyObject* const*, Py_ssize_t) {
#if defined(__x86_64__)
    g_sink = g_sink + __rdtsc();
#endif
    Py_RETURN_NONE;
}

PyMethodDef g_monitor_methods[] = {
    {"monitor_none", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&monitor_none)),
     METH_FASTCALL, "returns None"},
    {"monitor_tsc", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&monitor_tsc)),
     METH_FASTCALL, "reads the time-stamp counter and returns None"},
};

}  // namespace

PYBIND11_MODULE(_floor, m) {
    m.def(
        "monitoring_callback",
        [](const std::string& kind) {
            PyMethodDef* method = kind == "tsc" ? &g_monitor_methods[1] : &g_monitor_methods[0];
            return py::reinterpret_steal<py::object>(PyCFunction_New(method, nullptr));
        },
        "a native callable for sys.monitoring events: none returns at once, tsc reads the counter");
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
