#include "core/core_api.hpp"

#include <new>
#include <stdexcept>

#include <Python.h>

namespace vorel {

namespace {

// Turns the exception being handled into the current Python error.
void set_python_error() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        // The interpreter's error indicator is already set.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown failure in the tree core");
    }
}

bool api_discover(Tree& tree, const std::string& name, double value, PyObjectRef extra) noexcept {
    try {
        tree.discover(name, value, extra);
        return true;
    } catch (...) {
        set_python_error();
        return false;
    }
}

bool api_finish(Tree& tree, const std::string& name, double value, PyObjectRef extra) noexcept {
    try {
        tree.finish(name, value, extra);
        return true;
    } catch (...) {
        set_python_error();
        return false;
    }
}

}  // namespace

const CoreApi& core_api() {
    static const CoreApi api{&api_discover, &api_finish};
    return api;
}

}  // namespace vorel
