#include "module/bindings.hpp"
#include "util/uuid.hpp"

#include <cstring>

namespace vorel {

namespace {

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

void register_uuid(py::module_& m) {
    m.def("uuid", &uuid_str,
          "\na fast uuid generator by caching.\n\ncall uuid() for the first time will pre-generate "
          "10240 uuids in memory\n\ncall it before the business logic starts to run\n");
}

}  // namespace vorel
