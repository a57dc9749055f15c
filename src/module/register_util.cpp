// Module functions of the runtime utilities: clocks, the Python helpers mod and _exe (import and
// statement execution on the interpreter's own services), and uuid.
#include "module/bindings.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace vorel {

namespace {

// Imports module_name (absolute names only) and optionally one attribute of it. Never raises
// once the arguments are accepted: any failure gives None, reported on the native stdout when
// verbose, so a caller probing for optional modules is not derailed.
py::object load_module(const py::str& module_name, const py::str& attr, bool verbose) {
    try {
        py::object import_module = py::module_::import("importlib").attr("import_module");
        py::object module = import_module(module_name);
        if (utf8_view(attr).empty()) {
            return module;
        }
        return module.attr(attr);
    } catch (const std::exception& error) {
        // error_already_set has taken the Python error, so the indicator is clear here.
        if (verbose) {
            // A name with no UTF-8 form cannot be reported: its UnicodeEncodeError propagates.
            std::string_view name = utf8_view(module_name);
            std::fputs("mod,129,", stdout);
            std::fwrite(name.data(), 1, name.size(), stdout);
            std::fputs(": ", stdout);
            std::fputs(error.what(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        return py::none();
    }
}

// Runs s as module-level statements with the caller's globals and l as locals, and hands l back.
py::dict execute(const std::string& s, py::dict l) {
    // PyRun_String reads a C string: a NUL would silently cut the source short, so refuse it the
    // way the built-in exec() does.
    if (std::memchr(s.data(), '\0', s.size()) != nullptr) {
        throw py::value_error("source code string cannot contain null bytes");
    }
    PyObject* globals = PyEval_GetGlobals();  // borrowed; the calling frame's module namespace
    py::object main_globals;
    if (globals == nullptr) {
        main_globals = py::module_::import("__main__").attr("__dict__");
        if (!PyDict_Check(main_globals.ptr())) {
            throw py::type_error("__main__.__dict__ is not a dict");
        }
        globals = main_globals.ptr();
    }
    // The coding line keeps the source's declared encoding explicit; it makes the first line of
    // s line 2 in tracebacks.
    std::string source = "# -*- coding: utf-8 -*-\n";
    source += s;
    PyObject* result = PyRun_StringFlags(source.c_str(), Py_file_input, globals, l.ptr(), nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
    return l;
}

// The identifier is pure ASCII, so it is copied straight into a compact str: the str is the
// only allocation of a call between fills.
py::str uuid_str() {
    char text[kUuidMaxLength];
    size_t length = next_uuid(text);
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    std::memcpy(PyUnicode_1BYTE_DATA(result), text, length);
    return py::reinterpret_steal<py::str>(result);
}

}  // namespace

void register_clocks(py::module_& m) {
    m.def("time_s", &time_s);
    m.def("time_ms", &time_ms);
    m.def("time_us", &time_us);
}

void register_py_helpers(py::module_& m) {
    m.def("mod", &load_module,
          "load python module with a string-type module_name, and optionally get its "
          "attribute(class/function...), without exception(None will be returned in case of "
          "exception)",
          py::arg("module_name") = "", py::arg("attr") = "", py::arg("verbose").noconvert() = true);
    // One dictionary made here is the default of every call: names bound by calls that omit l
    // accumulate in it.
    m.def("_exe", &execute, "\nexecute python statement s with locals dictionary l, and return l\n",
          py::arg("s") = "", py::arg("l") = py::dict());
}

void register_uuid(py::module_& m) {
    m.def("uuid", &uuid_str,
          "\na fast uuid generator by caching.\n\ncall uuid() for the first time will pre-generate "
          "10240 uuids in memory\n\ncall it before the business logic starts to run\n");
}

}  // namespace vorel
