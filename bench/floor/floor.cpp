// The floor of a bound call: a pybind11 function that takes what Tree.discover takes and does
// nothing. Two calls of it are what a discover/finish pair cannot go below.
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(_floor, m) {
    m.def("noop", [](const std::string&, double, const py::dict&) {});
}
