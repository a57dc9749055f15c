// Python class ForestStats.
#include "module/bindings.hpp"

#include "serial/pickle.hpp"
#include "stats/forest_stats.hpp"

namespace vorel {

namespace {

// The raw string keeps its line breaks and indentation, so they are part of the text that Python
// shows as the class docstring.
const char* const kForestStatsDoc = R"doc(
    ForestStats

    ForestStats contains many trees for system statistics collection.
    It is a map like data structure to store all the structural time series data and cache data.
    The mapping relation is defined as:
        id => key => interval tree

    )doc";

// OSError(errno, reason, path) picks the subclass that matches errno (FileNotFoundError,
// PermissionError, IsADirectoryError, ...) and shows the path in its message.
[[noreturn]] void raise_os_error(const TemplateFileError& error, const py::str& path) {
    // Calling the OSError type runs Python's own constructor, which may return an instance of a
    // subclass: with ENOENT as the first argument, the object is already a FileNotFoundError.
    py::object exc = py::handle(PyExc_OSError)(error.error(), error.reason(), path);
    // The type is taken from the instance, not from PyExc_OSError, so the raised type and the
    // object agree and a Python "except FileNotFoundError" matches.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    // error_already_set picks up the pending Python error when it is constructed, so
    // PyErr_SetObject has to run first.
    throw py::error_already_set();
}

}  // namespace

// Counters and switches are exposed as plain read-write attributes, while pickling goes through
// the forest text: write_forest_text gives the state str and read_forest_text builds a new record
// from it.
void register_forest_stats(py::module_& m) {
    py::class_<ForestStats>(m, "ForestStats", kForestStatsDoc)
        .def(py::init<>())
        .def("load_tpl",
             [](ForestStats& self, const py::str& path) {
                 // Both failures are translated here because the OSError needs the path argument,
                 // which a general exception translator would not have. Other exceptions pass
                 // through to pybind11.
                 try {
                     self.load_tpl(utf8_view(path));
                 } catch (const TemplateFileError& error) {
                     raise_os_error(error, path);
                 } catch (const TemplateEncodingError& error) {
                     utf8_str(error.content());  // raises the interpreter's UnicodeDecodeError
                     // Reached only if utf8_str returns normally; the original exception then goes
                     // on to pybind11 instead of being lost.
                     throw;
                 }
             })
        .def("get_dio_bytes_r", &ForestStats::get_dio_bytes_r)
        .def("get_dio_bytes_w", &ForestStats::get_dio_bytes_w)
        .def("get_sio_bytes_r", &ForestStats::get_sio_bytes_r)
        .def("get_sio_bytes_w", &ForestStats::get_sio_bytes_w)
        .def("get_nio_bytes_r", &ForestStats::get_nio_bytes_r)
        .def("get_nio_bytes_w", &ForestStats::get_nio_bytes_w)
        .def_readwrite("dio_bytes_r", &ForestStats::dio_bytes_r)
        .def_readwrite("dio_bytes_w", &ForestStats::dio_bytes_w)
        .def_readwrite("sio_bytes_r", &ForestStats::sio_bytes_r)
        .def_readwrite("sio_bytes_w", &ForestStats::sio_bytes_w)
        .def_readwrite("nio_bytes_r", &ForestStats::nio_bytes_r)
        .def_readwrite("nio_bytes_w", &ForestStats::nio_bytes_w)
        .def_readwrite("overhead_us", &ForestStats::overhead_us)
        .def_readwrite("enabled", &ForestStats::enabled)
        .def_readwrite("attach_timestamp", &ForestStats::attach_timestamp)
        // Only str is accepted (bytes are refused), like every text the module reads.
        .def_property(
            "vorel_tpl", [](const ForestStats& self) { return self.vorel_tpl; },
            [](ForestStats& self, const py::str& tpl) { self.vorel_tpl = utf8_view(tpl); })
        .def_readwrite("fast_fail", &ForestStats::fast_fail)
        .def_readwrite("init_time_us", &ForestStats::init_time_us)
        .def(py::pickle([](const ForestStats& self) { return py::str(write_forest_text(self)); },
                        [](const py::str& state) { return read_forest_text(utf8_view(state)); }));
}

}  // namespace vorel
