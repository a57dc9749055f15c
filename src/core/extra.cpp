/*
 * Manages one counted reference to a Python dictionary and the few operations the core needs on
 * it. A null pointer is the empty handle, and ensure() or materialize() turns it into a real
 * dictionary on demand. Dropping a reference can run Python code that comes back to the same
 * handle, so the handle is brought to its new state before the old reference goes. Failed Python
 * calls become PythonError with the interpreter's error left set, except where a dictionary cannot
 * be allocated.
 */
#include "core/extra.hpp"

#include <stdexcept>

#include <Python.h>

namespace vorel {

// The macro does not check its argument, so `dict` must be a real dictionary and not null.
size_t dict_size(PyObjectRef dict) noexcept { return static_cast<size_t>(PyDict_GET_SIZE(dict)); }

// A null `dict` is allowed and gives an empty handle.
Extra Extra::borrowed(PyObjectRef dict) noexcept {
    Py_XINCREF(dict);
    return stolen(dict);
}

Extra Extra::new_dict() {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
        // This failure travels as a C++ exception with its own message, so no Python error may
        // stay pending beside it.
        PyErr_Clear();
        throw std::runtime_error("Could not allocate dict object!");
    }
    return stolen(dict);
}

Extra::Extra(const Extra& other) noexcept : dict_(other.dict_) { Py_XINCREF(dict_); }

Extra& Extra::operator=(const Extra& other) noexcept {
    // Taken before the old reference is dropped, so assigning a handle to itself cannot free the
    // dictionary.
    Py_XINCREF(other.dict_);
    PyObject* old = dict_;
    dict_ = other.dict_;
    Py_XDECREF(old);  // last: it may run code that reads this handle
    return *this;
}

Extra& Extra::operator=(Extra&& other) noexcept {
    if (this != &other) {
        PyObject* old = dict_;
        dict_ = other.dict_;
        other.dict_ = nullptr;
        Py_XDECREF(old);
    }
    return *this;
}

Extra::~Extra() { Py_XDECREF(dict_); }

void Extra::reset() noexcept {
    // The handle is already empty when finalizers run, so code that reads it then does not find a
    // dying dictionary.
    PyObject* old = dict_;
    dict_ = nullptr;
    Py_XDECREF(old);
}

size_t Extra::size() const noexcept {
    return dict_ == nullptr ? 0 : static_cast<size_t>(PyDict_Size(dict_));
}

void Extra::ensure() {
    if (dict_ == nullptr) {
        *this = new_dict();
    }
}

PyObjectRef Extra::materialize() {
    ensure();
    Py_INCREF(dict_);
    return dict_;
}

// A key present on both sides takes the value from `from`. Entries written before a failure stay,
// as nothing is rolled back.
void Extra::merge_from(PyObjectRef from) {
    if (PyDict_GET_SIZE(from) == 0) {
        return;  // nothing to write: an empty handle stays empty
    }
    // Own references throughout: a dict subclass's __setitem__ may run code that replaces this
    // handle's dictionary or changes `from`.
    PyObject* into = materialize();
    Py_INCREF(from);
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    int failed = 0;
    // PyDict_Next lends key and value without a reference of their own, hence the increments
    // around the write.
    while (!failed && PyDict_Next(from, &pos, &key, &value)) {
        Py_INCREF(key);
        Py_INCREF(value);
        // Goes through the object protocol rather than PyDict_SetItem, so that a subclass's own
        // __setitem__ is honoured. It returns -1 on failure, which ends the loop.
        failed = PyObject_SetItem(into, key, value);
        Py_DECREF(key);
        Py_DECREF(value);
    }
    Py_DECREF(from);
    Py_DECREF(into);
    if (failed) {
        throw PythonError();
    }
}

size_t Extra::append_printed(std::string& out, bool keep_surrogates) const {
    // Owns a new reference for the length of this call.
    struct Owned {
        PyObject* object;
        ~Owned() { Py_XDECREF(object); }
    };
    const Owned text{PyObject_Str(dict_)};
    if (text.object == nullptr) {
        throw PythonError();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.object, &size);
    Owned bytes{nullptr};
    // Lone surrogates make the first conversion fail; "surrogatepass" encodes each as three bytes.
    // `bytes` keeps that buffer alive until it has been appended.
    if (data == nullptr && keep_surrogates) {
        PyErr_Clear();
        bytes.object = PyUnicode_AsEncodedString(text.object, "utf-8", "surrogatepass");
        if (bytes.object != nullptr) {
            data = PyBytes_AS_STRING(bytes.object);
            size = PyBytes_GET_SIZE(bytes.object);
        }
    }
    if (data == nullptr) {
        throw PythonError();
    }
    out.append(data, static_cast<size_t>(size));
    // Characters, not bytes: an "é" adds two bytes to `out` but one to this length.
    return static_cast<size_t>(PyUnicode_GET_LENGTH(text.object));
}

}  // namespace vorel
