// Extra: the core's one handle on a Python object, the `extra` dictionary of a node or tree.
//
// The core stores dictionaries and merges into them, but never looks inside them otherwise; this
// type is the only place where it touches Python. Every operation needs the GIL, which every
// caller of the core holds. The handle may be empty: a node made by the core (a virtual root, a
// node read from a text) gets its own dictionary only when someone first asks for it, so that
// nodes without extra information cost no dictionary.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

// The interpreter's object type, declared as Python.h declares it, so that core headers need no
// Python header.
struct _object;

namespace vorel {

using PyObjectRef = _object*;

// Thrown when a call into Python failed: the interpreter's error indicator is set and is what
// the caller must report. The bindings hand it on to Python unchanged.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "a Python call failed"; }
};

// Number of entries of a dictionary.
size_t dict_size(PyObjectRef dict) noexcept;

class Extra {
public:
    Extra() noexcept = default;
    // A new reference to `dict`, a dictionary (or an instance of a dict subclass).
    static Extra borrowed(PyObjectRef dict) noexcept;
    // Takes over a reference the caller owns.
    static Extra stolen(PyObjectRef dict) noexcept {
        Extra extra;
        extra.dict_ = dict;
        return extra;
    }
    // A new empty dictionary; std::runtime_error "Could not allocate dict object!" when the
    // interpreter cannot make one.
    static Extra new_dict();

    Extra(const Extra& other) noexcept;
    Extra& operator=(const Extra& other) noexcept;
    Extra(Extra&& other) noexcept : dict_(other.dict_) { other.dict_ = nullptr; }
    Extra& operator=(Extra&& other) noexcept;
    ~Extra();

    PyObjectRef get() const noexcept { return dict_; }
    explicit operator bool() const noexcept { return dict_ != nullptr; }
    // Gives up the reference without dropping it.
    PyObjectRef release() noexcept {
        PyObjectRef dict = dict_;
        dict_ = nullptr;
        return dict;
    }
    // Drops the reference. Dropping may run Python code (finalizers of the dictionary's items).
    void reset() noexcept;

    // Number of entries; 0 when empty.
    size_t size() const noexcept;
    // Makes the dictionary (empty) now if the handle is still empty, so that copies of the
    // handle share it. std::runtime_error "Could not allocate dict object!" when none can be made.
    void ensure();
    // The dictionary itself, made (empty) now if the handle is still empty; a new reference.
    // std::runtime_error "Could not allocate dict object!" when none can be made.
    PyObjectRef materialize();

    // Writes every key and value of the dictionary `from`, in its iteration order, into this
    // dictionary (making it first if the handle is empty). Throws PythonError when a write fails.
    void merge_from(PyObjectRef from);

    // Appends the UTF-8 of Python's str() of the dictionary to `out` and returns its length in
    // characters, as Python's len() counts them. Text that has no UTF-8 form (lone surrogates)
    // raises UnicodeEncodeError unless `keep_surrogates`, which writes them one-to-one. Throws
    // PythonError when str() fails. The handle must not be empty.
    size_t append_printed(std::string& out, bool keep_surrogates) const;

private:
    PyObjectRef dict_ = nullptr;
};

}  // namespace vorel
