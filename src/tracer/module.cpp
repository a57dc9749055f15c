// vorel._tracer: the native recorder behind `vorel.record` and `vorel trace`.
#include <pybind11/pybind11.h>

#include "tracer/recording.hpp"

namespace py = pybind11;
using vorel::Tree;
using vorel::tracer::Recording;

namespace {

const char* const kRecorderDoc = R"doc(Records the calls made on the current thread into a Tree.

Every Python function call becomes an activity named "module:qualname", opened by discover
when the call starts and closed by finish when it returns, with values in seconds from the
monotonic clock (time.monotonic). Each run of a generator or coroutine, from a resume to the
next suspension, is an activity of its own. Built-in functions are recorded too when c_calls
is true. Calls still open when recording stops are finished at the stop time.

All recorded activities share one empty extra dictionary; give a node a dictionary of its own
before putting data into it. While recording, change the tree only from outside the recorded
calls: the recorder closes only the nodes it opened, and leaves a tree it finds changed alone.
)doc";

}  // namespace

PYBIND11_MODULE(_tracer, m) {
    m.doc() = "Native call recorder of the vorel package.";
    vorel::tracer::init_tracer_module();

    m.def(
        "stack_top",
        [](const Tree& tree) {
            return py::make_tuple(tree.stk.size(),
                                  tree.stk.empty() ? py::none() : py::cast(tree.stk.back()));
        },
        py::arg("tree"),
        "the size of the tree's stack and its top node (None when empty), without copying the "
        "stack into a list");

    py::class_<Recording, std::shared_ptr<Recording>>(m, "Recorder", kRecorderDoc)
        .def(py::init<std::shared_ptr<Tree>, bool>(), py::arg("tree"), py::kw_only(),
             py::arg("c_calls") = false)
        .def_property_readonly("tree", &Recording::tree, "the tree being recorded into")
        .def_property_readonly("c_calls", &Recording::c_calls,
                               "whether built-in function calls are recorded")
        .def_property_readonly("active", &Recording::active,
                               "whether the recorder is between start() and stop()")
        .def("start", &Recording::start, "start recording the calls of the current thread")
        .def("stop", &Recording::stop,
             "stop recording; calls still open are finished now. Raises the error that ended "
             "the recording early, if one did")
        .def(
            "run",
            [](Recording& self, const py::object& code, const py::dict& globals) {
                if (!PyCode_Check(code.ptr())) {
                    throw py::type_error("run() needs a code object");
                }
                self.start();
                PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
                if (result == nullptr) {
                    // The program's own error wins over anything stopping may raise.
                    py::error_already_set error;
                    try {
                        self.stop();
                    } catch (py::error_already_set&) {
                    } catch (const std::exception&) {
                    }
                    throw error;
                }
                auto value = py::reinterpret_steal<py::object>(result);
                self.stop();
                return value;
            },
            py::arg("code"), py::arg("globals"),
            "record one run of a code object in the given globals, like exec(code, globals)")
        .def("__enter__",
             [](Recording& self) {
                 self.start();
                 return self.tree();
             })
        .def("__exit__", [](Recording& self, const py::args&) {
            self.stop();
            return false;
        });
}
