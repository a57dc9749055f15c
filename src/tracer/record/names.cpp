/*
 * Gives Python functions, C functions and garbage collections numeric ids that index two parallel
 * tables, one of names and one of places. intern adds an entry or returns the id the name already
 * has, and intern_function builds on it to keep functions with equal names apart. code_name stores
 * its id in a slot on the code object, where cached_name finds it on later calls, so init_names
 * must have got that slot first. CFunctionNames keeps its own map from method entry and owner to
 * id.
 */
#include "tracer/record/names.hpp"

#include <new>

namespace vorel::tracer {

// Entry 0 is a blank that intern never gives out, so id 0 can mean that there is no name.
std::vector<std::string> g_names(1);
std::vector<Place> g_places(1);
uint32_t g_gc_names[3] = {0, 0, 0};
Py_ssize_t g_name_slot = -1;
bool g_extras_in_place = false;

namespace {

std::unordered_map<std::string, uint32_t> g_name_ids;

// The slot holds an id written as a pointer, not memory, so there is nothing to free when a code
// object dies.
void no_free(void*) {}

void check_extras_layout() {
    PyObject* code = Py_CompileString("0", "<vorel>", Py_eval_input);
    if (code == nullptr) {
        PyErr_Clear();
        return;
    }
    void* const mark = reinterpret_cast<void*>(uintptr_t(0x5a5a));
    if (cpython::code_set_extra(code, g_name_slot, mark) == 0) {
        // Turned on for the trial so that cached_name reads with it set; it stays on only if the
        // mark written through the official call comes back unchanged. The slot is then cleared,
        // as the mark is no real id.
        g_extras_in_place = true;
        g_extras_in_place = cached_name(reinterpret_cast<PyCodeObject*>(code)) == 0x5a5a;
        cpython::code_set_extra(code, g_name_slot, nullptr);
    } else {
        PyErr_Clear();
    }
    Py_DECREF(code);
}

}  // namespace

// Does its work once: the slot index, no longer negative, makes later calls return at once.
void init_names() {
    if (g_name_slot < 0) {
        g_name_slot = cpython::request_code_index(&no_free);
        if (g_name_slot < 0) {
            throw py::import_error("no free per-code slot for caching activity names");
        }
        check_extras_layout();
        for (int generation = 0; generation < 3; ++generation) {
            g_gc_names[generation] = intern("gc:collect(" + std::to_string(generation) + ")");
        }
    }
}

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(data, static_cast<size_t>(size));
    }
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (bytes == nullptr) {
        PyErr_Clear();
        return "?";
    }
    std::string result(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return result;
}

// A missing attribute and one that is not a string both give the fallback, with the error cleared.
std::string str_attr(PyObject* object, const char* attr, const char* fallback) {
    PyObject* value = PyObject_GetAttrString(object, attr);
    if (value == nullptr) {
        PyErr_Clear();
        return fallback;
    }
    std::string result = PyUnicode_Check(value) ? utf8_of(value) : std::string(fallback);
    Py_DECREF(value);
    return result;
}

// Replaces one character by one, so the length stays: "a[b],c$d" becomes "a_b__c_d". Different
// names can become equal this way.
std::string safe_name(std::string name) {
    for (char& c : name) {
        if (c == ',' || c == '[' || c == ']' || c == '$') {
            c = '_';
        }
    }
    return name;
}

// For a name already known, the place passed in is ignored and the first one stays. Both tables
// must grow together, because one id indexes both.
uint32_t intern(std::string name, Place place) {
    auto found = g_name_ids.find(name);
    if (found != g_name_ids.end()) {
        return found->second;
    }
    const auto id = static_cast<uint32_t>(g_names.size());
    g_names.push_back(name);
    g_places.push_back(std::move(place));
    g_name_ids.emplace(std::move(name), id);
    return id;
}

uint32_t intern_function(const std::string& name, Place place) {
    // The first function to come by a name has it; another (a different file or first line)
    // is told apart by its first line, and then by a number.
    const std::string at_line = name + "@" + std::to_string(place.line);
    for (int attempt = 0;; ++attempt) {
        std::string candidate = attempt == 0   ? name
                                : attempt == 1 ? at_line
                                               : at_line + "#" + std::to_string(attempt);
        auto found = g_name_ids.find(candidate);
        if (found == g_name_ids.end()) {
            return intern(std::move(candidate), std::move(place));
        }
        if (g_places[found->second] == place) {
            return found->second;
        }
    }
}

// `globals` may be null or lack a usable __name__; the file name then stands in for the module.
// Running out of memory returns 0 with a Python error set.
uint32_t code_name(PyCodeObject* code, PyObject* globals) noexcept {
    try {
        std::string module;
        if (globals != nullptr && PyDict_Check(globals)) {
            PyObject* name = PyDict_GetItemString(globals, "__name__");
            if (name != nullptr && PyUnicode_Check(name)) {
                module = utf8_of(name);
            }
        }
        const std::string file =
            PyUnicode_Check(code->co_filename) ? utf8_of(code->co_filename) : "?";
        if (module.empty()) {
            module = file;
        } else if (module == "__mp_main__") {
            module = "__main__";  // the program's main module, run again by multiprocessing
        }
        const uint32_t id = intern_function(
            safe_name(module + ":" +
                      str_attr(reinterpret_cast<PyObject*>(code), "co_qualname", "?")),
            Place{file, code->co_firstlineno});
        // From here on cached_name can answer for this code object without building the name
        // again.
        if (cpython::code_set_extra(reinterpret_cast<PyObject*>(code), g_name_slot,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(id))) != 0) {
            return 0;
        }
        return id;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return 0;
    }
}

uint32_t CFunctionNames::id_of(PyObject* function) noexcept {
    if (!PyCFunction_Check(function)) {
        return 0;
    }
    auto* cfunction = reinterpret_cast<PyCFunctionObject*>(function);
    PyObject* self = PyCFunction_GET_SELF(function);
    // What the name depends on besides the method entry: the module, the class, or for
    // methods of instances, the instance's class.
    PyObject* owner = nullptr;
    // A capsule stands for itself: by its class, make_id would name the function after the capsule
    // type instead of the function's module.
    if (self != nullptr) {
        owner = PyModule_Check(self) || PyType_Check(self) || PyCapsule_CheckExact(self)
                    ? self
                    : reinterpret_cast<PyObject*>(Py_TYPE(self));
    }
    return make_id(cfunction->m_ml, owner, cfunction->m_ml->ml_name, function);
}

// For a plain list, list.append and the bound [].append share method entry and class, so both ways
// lead to one id.
uint32_t CFunctionNames::id_of_method(PyObject* descriptor) noexcept {
    auto* method = reinterpret_cast<PyMethodDescrObject*>(descriptor);
    return make_id(method->d_method, reinterpret_cast<PyObject*>(PyDescr_TYPE(descriptor)),
                   method->d_method->ml_name, nullptr);
}

uint32_t CFunctionNames::make_id(const void* entry, PyObject* owner, const char* method_name,
                                 PyObject* function) noexcept {
    const auto key = std::make_pair(entry, owner);
    auto found = names_.find(key);
    if (found != names_.end()) {
        return found->second.second;
    }
    try {
        const std::string method = method_name ? method_name : "?";
        std::string module = "builtins";
        std::string qualname = method;
        PyObject* function_module = function != nullptr
                                        ? reinterpret_cast<PyCFunctionObject*>(function)->m_module
                                        : nullptr;
        // A class comes first, so [].append becomes "builtins:list.append", while len, whose owner
        // is a module, becomes "builtins:len".
        if (owner != nullptr && PyType_Check(owner)) {
            module = str_attr(owner, "__module__", "builtins");
            qualname = str_attr(owner, "__qualname__", "?") + "." + method;
        } else if (function_module != nullptr && PyUnicode_Check(function_module)) {
            module = utf8_of(function_module);
        } else if (owner != nullptr && PyModule_Check(owner)) {
            module = str_attr(owner, "__name__", "?");
        }
        const uint32_t id = intern(safe_name(module + ":" + qualname), Place{module, 0});
        // The map holds a reference to the owner, so its address, half of the key, cannot pass to
        // another object while the entry stands.
        names_.emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(owner), id));
        return id;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return 0;
    }
}

}  // namespace vorel::tracer
