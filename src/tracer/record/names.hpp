// Activity names: made once per function from its code object (or C function) and kept by id
// for the life of the process.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "tracer/cpython/interpreter.hpp"

namespace vorel::tracer {

namespace py = pybind11;

// Where a function is: its file and first line, or for a C function its module and 0.
struct Place {
    std::string file;
    int line = 0;
    bool operator==(const Place& other) const { return line == other.line && file == other.file; }
};

// Every activity name ever made, by id (0 is none), and where its function is. Names live as
// long as the process: there is one per function, not per call.
extern std::vector<std::string> g_names;
extern std::vector<Place> g_places;
// The names of garbage collections, by generation.
extern uint32_t g_gc_names[3];

// Takes the per-code-object slot that caches name ids and makes the gc names, once per process.
// Throws ImportError when no slot is free.
void init_names();

// UTF-8 of a str; text with no UTF-8 form (lone surrogates) keeps them as escapes.
std::string utf8_of(PyObject* text);
// The str attribute `attr` of `object` as UTF-8, or `fallback`.
std::string str_attr(PyObject* object, const char* attr, const char* fallback);
// Activity names must read back from the tree text, which has no escapes: the characters that
// separate its fields are replaced.
std::string safe_name(std::string name);
// The id of a name, made when it is new (with `place`).
uint32_t intern(std::string name, Place place = Place{});
// The id of the name of the function at `place`: `name` when it is new or that function's
// already, else "name@LINE", then "name@LINE#2", "#3", ... for functions that share a name
// (lambdas, a property's getter and setter, redefinitions).
uint32_t intern_function(const std::string& name, Place place);

// The per-code-object slot that holds the id of the code's activity name.
extern Py_ssize_t g_name_slot;
// The interpreter's layout of a code object's extra slots (co_extra), read in place on every
// call instead of through _PyCode_GetExtra; used only once a check at import has found that it
// reads what _PyCode_SetExtra wrote.
using cpython::CodeExtras;
extern bool g_extras_in_place;

// The name id cached in `code`, 0 when none is yet.
inline uint32_t cached_name(PyCodeObject* code) noexcept {
    void* cached = nullptr;
    if (g_extras_in_place) {
        const auto* extras = static_cast<const CodeExtras*>(code->co_extra);
        if (extras != nullptr && g_name_slot < extras->size) {
            cached = extras->slots[g_name_slot];
        }
    } else if (cpython::code_get_extra(reinterpret_cast<PyObject*>(code), g_name_slot, &cached) !=
               0) {
        PyErr_Clear();
        cached = nullptr;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cached));
}

// Makes the name id of a code object on its first call and caches it in the code object:
// "module:qualname" (see intern_function), the module being the `__name__` of the globals the
// code runs in (`globals`, borrowed; "__main__" for multiprocessing's "__mp_main__"), or for code
// run by exec or eval in globals without one, the file name it was compiled with. 0 (with an
// error set) when that fails.
uint32_t code_name(PyCodeObject* code, PyObject* globals) noexcept;

// The names of the C functions a recording meets, by (method table entry, owner); the owner is
// held so the key stays valid.
class CFunctionNames {
public:
    // The name id of a built-in function; 0 when `function` is none (or with an error set, when
    // the name could not be made).
    uint32_t id_of(PyObject* function) noexcept;
    // The same for a method descriptor of a built-in type (what `list.append` is), named as
    // the bound method is.
    uint32_t id_of_method(PyObject* descriptor) noexcept;

private:
    uint32_t make_id(const void* entry, PyObject* owner, const char* method_name,
                     PyObject* function) noexcept;
    struct PairHash {
        size_t operator()(const std::pair<const void*, PyObject*>& key) const noexcept {
            return std::hash<const void*>()(key.first) * 31u ^ std::hash<const void*>()(key.second);
        }
    };
    std::unordered_map<std::pair<const void*, PyObject*>, std::pair<py::object, uint32_t>, PairHash>
        names_;
};

}  // namespace vorel::tracer
