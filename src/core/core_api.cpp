/*
 * Wraps the core's operations in noexcept functions and gathers them in one table of function
 * pointers. Each entry that can fail runs its work as a lambda in guarded(), which turns an
 * exception into the current Python error and a false result. Entries that only let go of
 * something call the core directly. Setting the error touches the interpreter, so the GIL must be
 * held.
 */
#include "core/core_api.hpp"

#include <new>
#include <stdexcept>

#include <Python.h>

#include "serial/pickle.hpp"

namespace vorel {

namespace {

// Turns the exception being handled into the current Python error.
void set_python_error() noexcept {
    // Rethrows the exception in flight to sort it by type, so this may only be called from within
    // a catch block. The specific types must stay ahead of std::exception, their common base, or
    // they would all end as RuntimeError.
    try {
        throw;
    } catch (const PythonError&) {
        // The interpreter's error indicator is already set.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown failure in the tree core");
    }
}

// Runs `call`; false with the Python error set when it throws.
template <class Call>
bool guarded(Call&& call) noexcept {
    try {
        call();
        return true;
    } catch (...) {
        set_python_error();
        return false;
    }
}

bool api_discover(Tree& tree, std::string_view name, double value, PyObjectRef extra) noexcept {
    return guarded([&] { tree.discover(name, value, extra); });
}

bool api_finish(Tree& tree, std::string_view name, double value, PyObjectRef extra) noexcept {
    return guarded([&] { tree.finish(name, value, extra); });
}

const Name* api_intern_name(std::string_view bytes) noexcept {
    const Name* name = nullptr;
    // detach() hands the hold on the name to the caller. If node_name throws, `name` is still
    // null, and that is how failure is reported here.
    guarded([&] { name = node_name(bytes).detach(); });
    return name;
}

// Wraps the caller's handle in a temporary that ends with this statement, giving up the hold taken
// in api_intern_name.
void api_release_name(const Name* name) noexcept { NameRef::adopt(name); }

bool api_discover_interned(Tree& tree, const Name* name, double value, PyObjectRef extra) noexcept {
    return guarded([&] { tree.discover(NameRef::share(name), value, extra); });
}

bool api_finish_top(Tree& tree, double value) noexcept {
    return guarded([&] { tree.finish_top(value); });
}

bool api_rename_node(Node& node, std::string_view name) noexcept {
    return guarded([&] { node.set_name(name); });
}

bool api_retain_node(Node& node) noexcept {
    return guarded([&] { node.retain(); });
}

void api_release_node(Node& node) noexcept { node.release(); }

bool api_write_tree(const Tree& tree, std::string& out) noexcept {
    // Assigned only after the text is complete, so a failed write leaves `out` as it was.
    return guarded([&] { out = write_tree_text(tree); });
}

}  // namespace

const CoreApi& core_api() {
    // Filled by position, so the order must match CoreApi exactly; the two nulls fall on
    // `node_object` and `read_tree`.
    static const CoreApi api{
        &api_discover,          &api_finish,       &api_intern_name, &api_release_name,
        &api_discover_interned, &api_finish_top,   &api_rename_node, nullptr,
        &api_retain_node,       &api_release_node, &api_write_tree,  nullptr};
    return api;
}

}  // namespace vorel
