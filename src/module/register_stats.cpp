// Python class ForestStats.
#include "module/bindings.hpp"

#include <cstdint>
#include <string>

#include "serial/pickle.hpp"
#include "stats/forest_stats.hpp"

namespace vorel {

namespace {

// Exposes ForestStats to Python: construction, template loading, counters and flags as plain
// attributes, pickling and a one-line repr. Attribute reads and writes go straight to the C++
// object, while the template setter and unpickling accept only a str and view its UTF-8 form.
// Pickling turns the whole object into one str with write_forest_text, and read_forest_text builds
// the object again from it. Failures of load_tpl arrive as C++ exceptions and are turned into the
// matching Python errors here.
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
    // Calling OSError itself makes Python choose the class: errno 2 gives a FileNotFoundError
    // instance.
    py::object exc = py::handle(PyExc_OSError)(error.error(), error.reason(), path);
    // The type is taken from the instance, since the object made may be of a subclass of OSError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    // error_already_set picks up the pending Python error, so the error must be set before this
    // throw.
    throw py::error_already_set();
}

// A template longer than this is shown by its size alone.
constexpr size_t kShownTemplate = 60;

// ForestStats(init_time_us=..., dio_bytes_r=..., ...): every field by name, in the record's
// order. The template is shown as text (bytes that are not UTF-8 as escapes) or by its size.
py::str forest_stats_repr(const ForestStats& self) {
    std::string text = "ForestStats(";
    // Adds one name=value pair. A text ending in '(' means no field has been written yet; no value
    // passed below ends in '(', so each later field gets its comma.
    auto field = [&text](const char* name, const std::string& value) {
        if (text.back() != '(') {
            text += ", ";
        }
        text += name;
        text += '=';
        text += value;
    };
    auto flag = [](bool value) { return std::string(value ? "True" : "False"); };
    field("init_time_us", std::to_string(self.init_time_us));
    field("dio_bytes_r", std::to_string(self.dio_bytes_r));
    field("dio_bytes_w", std::to_string(self.dio_bytes_w));
    field("sio_bytes_r", std::to_string(self.sio_bytes_r));
    field("sio_bytes_w", std::to_string(self.sio_bytes_w));
    field("nio_bytes_r", std::to_string(self.nio_bytes_r));
    field("nio_bytes_w", std::to_string(self.nio_bytes_w));
    field("overhead_us", std::to_string(self.overhead_us));
    field("enabled", flag(self.enabled));
    field("attach_timestamp", flag(self.attach_timestamp));
    // The limit counts bytes, not characters: 60 bytes are still shown, 61 give <61 bytes>.
    if (self.vorel_tpl.size() <= kShownTemplate) {
        // With backslashreplace a byte that is not UTF-8 does not fail the repr: 0xff becomes the
        // four characters \xff.
        py::object tpl = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            self.vorel_tpl.data(), static_cast<Py_ssize_t>(self.vorel_tpl.size()),
            "backslashreplace"));
        if (!tpl) {
            throw py::error_already_set();
        }
        // Python's repr adds the quotes and escapes line breaks, so a template of several lines
        // stays on one.
        field("vorel_tpl", py::repr(tpl).cast<std::string>());
    } else {
        field("vorel_tpl", "<" + std::to_string(self.vorel_tpl.size()) + " bytes>");
    }
    field("fast_fail", flag(self.fast_fail));
    return py::str(text + ")");
}

}  // namespace

// Must run before module.cpp replaces the type's operator_new, which looks up the type registered
// here.
void register_forest_stats(py::module_& m) {
    py::class_<ForestStats>(m, "ForestStats", kForestStatsDoc)
        .def(py::init<>())
        .def("load_tpl",
             [](ForestStats& self, const py::str& path) {
                 try {
                     // The view borrows from path, which outlives the call. A path with a lone
                     // surrogate raises UnicodeEncodeError before load_tpl starts, and neither
                     // handler below catches that.
                     self.load_tpl(utf8_view(path));
                 } catch (const TemplateFileError& error) {
                     raise_os_error(error, path);
                 } catch (const TemplateEncodingError& error) {
                     utf8_str(error.content());  // raises the interpreter's UnicodeDecodeError
                     // Reached only if utf8_str accepts the bytes; the TemplateEncodingError then
                     // travels on unchanged.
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
                        [](const py::str& state) { return read_forest_text(utf8_view(state)); }))
        .def("__repr__", &forest_stats_repr);
}

}  // namespace vorel
