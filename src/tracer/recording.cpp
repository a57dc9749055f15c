#include "tracer/recording.hpp"

#include <time.h>

#include <frameobject.h>

#include <stdexcept>

namespace vorel::tracer {

namespace {

const CoreApi* g_core = nullptr;
// The per-code-object slot that holds a heap std::string with the code's activity name.
Py_ssize_t g_name_slot = -1;
PyTypeObject* g_hook_type = nullptr;

// The object the thread state holds while a recording listens: it keeps the recording alive
// for as long as the interpreter may call the hook with it.
struct HookObject {
    PyObject_HEAD std::shared_ptr<Recording>*
        owner;             // heap-held so the object stays a plain C struct
    Recording* recording;  // owner->get(), read on every event
};

void hook_dealloc(PyObject* self) {
    auto* hook = reinterpret_cast<HookObject*>(self);
    if (hook->owner != nullptr) {
        std::shared_ptr<Recording> recording = std::move(*hook->owner);
        delete hook->owner;
        hook->owner = nullptr;
        hook->recording = nullptr;
        recording->hook_released(self);
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void free_code_name(void* name) { delete static_cast<std::string*>(name); }

// UTF-8 of a str; text with no UTF-8 form (lone surrogates) keeps them as escapes.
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

// The str attribute `attr` of `object` as UTF-8, or `fallback`.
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

// Activity names must read back from the tree text, which has no escapes: the characters that
// separate its fields are replaced.
std::string activity_name(const std::string& module, const std::string& qualname) {
    std::string name;
    name.reserve(module.size() + 1 + qualname.size());
    name.append(module).append(1, ':').append(qualname);
    for (char& c : name) {
        if (c == ',' || c == '[' || c == ']' || c == '$') {
            c = '_';
        }
    }
    return name;
}

// Makes and caches the name of a code object on its first call: "module:qualname", the module
// being the `__name__` of the globals the code runs in, or for code run by exec or eval in
// globals without one, the file name it was compiled with ("<string>" and the like).
const std::string* code_name(PyCodeObject* code, PyFrameObject* frame) noexcept {
    try {
        std::string module;
        if (PyObject* globals = PyFrame_GetGlobals(frame)) {
            PyObject* name =
                PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
            if (name != nullptr && PyUnicode_Check(name)) {
                module = utf8_of(name);
            }
            Py_DECREF(globals);
        } else {
            PyErr_Clear();
        }
        if (module.empty()) {
            module = PyUnicode_Check(code->co_filename) ? utf8_of(code->co_filename) : "?";
        }
        auto* cached = new std::string(
            activity_name(module, str_attr(reinterpret_cast<PyObject*>(code), "co_qualname", "?")));
        if (_PyCode_SetExtra(reinterpret_cast<PyObject*>(code), g_name_slot, cached) != 0) {
            delete cached;
            return nullptr;
        }
        return cached;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace

double monotonic_now() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void init_tracer_module() {
    // Importing _vorel registers Tree for pybind11 and publishes the core's entry points.
    py::module_::import("_vorel");
    g_core = static_cast<const CoreApi*>(py::get_shared_data(kCoreApiKey));
    if (g_core == nullptr) {
        throw py::import_error("_vorel does not offer the tree core to other modules");
    }
    if (g_name_slot < 0) {
        g_name_slot = _PyEval_RequestCodeExtraIndex(&free_code_name);
        if (g_name_slot < 0) {
            throw py::import_error("no free per-code slot for caching activity names");
        }
    }
    if (g_hook_type == nullptr) {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&hook_dealloc)},
                                      {0, nullptr}};
        static PyType_Spec hook_type_spec = {"vorel._tracer._Hook", sizeof(HookObject), 0,
                                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                             slots};
        g_hook_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&hook_type_spec));
        if (g_hook_type == nullptr) {
            throw py::error_already_set();
        }
    }
}

Recording::Recording(std::shared_ptr<Tree> tree, bool c_calls)
    : tree_(std::move(tree)), c_calls_(c_calls) {
    if (!tree_) {
        throw py::type_error("a recording needs a Tree");
    }
    open_.reserve(256);
}

Recording::~Recording() {
    // The hook holds the recording, so it is gone by now; only references remain to drop.
    for (const OpenCall& call : open_) {
        Py_DECREF(call.key);
    }
    Py_XDECREF(previous_obj_);
}

void Recording::start() {
    if (active_) {
        throw std::runtime_error("the recording is already started");
    }
    PyThreadState* thread = PyThreadState_Get();
    auto owner = std::make_unique<std::shared_ptr<Recording>>(shared_from_this());
    auto* hook = reinterpret_cast<HookObject*>(g_hook_type->tp_alloc(g_hook_type, 0));
    if (hook == nullptr) {
        throw py::error_already_set();
    }
    hook->owner = owner.release();
    hook->recording = this;
    Py_tracefunc previous_func = thread->c_profilefunc;
    PyObject* previous_obj = Py_XNewRef(thread->c_profileobj);
    PyObject* hook_object = reinterpret_cast<PyObject*>(hook);
    if (_PyEval_SetProfile(thread, &Recording::hook, hook_object) != 0) {
        Py_XDECREF(previous_obj);
        Py_DECREF(hook_object);
        throw py::error_already_set();
    }
    Py_XSETREF(previous_obj_, previous_obj);
    previous_func_ = previous_func;
    hook_ = hook_object;
    Py_DECREF(hook_object);  // the thread state holds it now
    thread_ = thread;
    error_ = py::object();
    active_ = true;
    listening_ = true;
}

void Recording::stop() {
    if (!active_) {
        return;
    }
    if (in_event_) {
        throw std::runtime_error("a recording cannot stop from inside one of its own events");
    }
    if (hook_ != nullptr && PyThreadState_Get() != thread_) {
        throw std::runtime_error("a recording must stop on the thread that started it");
    }
    const double now = monotonic_now();
    active_ = false;
    listening_ = false;
    uninstall();
    if (hook_ == nullptr) {
        Py_CLEAR(previous_obj_);  // no hook of ours is left that could hand the thread on
    }
    close_from(0, now);
    if (error_) {
        py::object error = std::move(error_);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

void Recording::uninstall() {
    PyThreadState* thread = PyThreadState_Get();
    if (hook_ != nullptr && thread->c_profilefunc == &Recording::hook &&
        thread->c_profileobj == hook_) {
        // Hand the thread back to the profiler that was there before.
        Py_tracefunc func = previous_func_;
        PyObject* obj = previous_obj_;
        previous_obj_ = nullptr;
        if (_PyEval_SetProfile(thread, func, obj) != 0) {
            PyErr_Clear();  // an audit hook refused: leave no profiler rather than ours
            if (_PyEval_SetProfile(thread, nullptr, nullptr) != 0) {
                PyErr_Clear();
            }
        }
        Py_XDECREF(obj);
    }
    // Otherwise another profiler sits on top and may still hand the thread back to our hook
    // later; the hook then passes it on to `previous_*` (see hook()).
}

void Recording::hook_released(PyObject* hook_object) noexcept {
    if (hook_ == hook_object) {
        hook_ = nullptr;
    }
}

int Recording::hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    Recording& self = *reinterpret_cast<HookObject*>(obj)->recording;
    if (!self.listening_) {
        if (!self.active_ && !self.in_event_) {
            // Stopped while another profiler was on top, which has now handed the thread back:
            // pass it on to the profiler we replaced. Nothing of `self` is touched afterwards,
            // since dropping the hook may destroy it.
            PyThreadState* thread = PyThreadState_Get();
            Py_tracefunc func = self.previous_func_;
            PyObject* previous = self.previous_obj_;
            self.previous_obj_ = nullptr;
            if (_PyEval_SetProfile(thread, func, previous) != 0) {
                PyErr_Clear();
            }
            Py_XDECREF(previous);
        }
        return 0;
    }
    self.in_event_ = true;
    switch (what) {
        case PyTrace_CALL:
            self.on_python_call(frame);
            break;
        case PyTrace_RETURN:
            self.on_return(reinterpret_cast<PyObject*>(frame));
            break;
        case PyTrace_C_CALL:
            if (self.c_calls_) {
                self.on_c_call(arg);
            }
            break;
        case PyTrace_C_RETURN:
        case PyTrace_C_EXCEPTION:
            if (self.c_calls_) {
                self.on_return(arg);
            }
            break;
        default:
            break;
    }
    self.in_event_ = false;
    return 0;
}

void Recording::on_python_call(PyFrameObject* frame) noexcept {
    const double now = monotonic_now();
    PyCodeObject* code = PyFrame_GetCode(frame);
    void* cached = nullptr;
    if (_PyCode_GetExtra(reinterpret_cast<PyObject*>(code), g_name_slot, &cached) != 0) {
        PyErr_Clear();
        cached = nullptr;
    }
    const std::string* name =
        cached != nullptr ? static_cast<const std::string*>(cached) : code_name(code, frame);
    Py_DECREF(code);
    if (name == nullptr) {
        fail();
        return;
    }
    open_call(reinterpret_cast<PyObject*>(frame), *name, now);
}

void Recording::on_c_call(PyObject* function) noexcept {
    const double now = monotonic_now();
    const std::string* name = c_function_name(function);
    if (name == nullptr) {
        if (PyErr_Occurred()) {
            fail();
        }
        return;
    }
    open_call(function, *name, now);
}

void Recording::open_call(PyObject* key, const std::string& name, double now) noexcept {
    try {
        if (open_.size() == open_.capacity()) {
            open_.reserve(2 * open_.capacity() + 64);  // so that the push below cannot fail
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        fail();
        return;
    }
    if (!g_core->discover(*tree_, name, now, extra_.ptr())) {
        fail();
        return;
    }
    Py_INCREF(key);
    open_.push_back(OpenCall{key, tree_->stk.back().get(), &name});
}

void Recording::on_return(PyObject* key) noexcept {
    const double now = monotonic_now();
    if (open_.empty()) {
        return;  // a call that began before recording started
    }
    size_t at = open_.size() - 1;
    if (open_[at].key != key) {
        // Either a call that began before recording started, or one whose inner calls ended
        // without a return we saw (another profiler held the thread meanwhile): those inner
        // calls end here too.
        while (at > 0 && open_[at - 1].key != key) {
            --at;
        }
        if (at == 0) {
            return;
        }
        --at;
    }
    close_from(at, now);
}

void Recording::close_from(size_t from, double now) noexcept {
    while (open_.size() > from) {
        const OpenCall call = open_.back();
        open_.pop_back();
        // Only the node this call opened is closed, and only while it is the tree's top under
        // the same name: Python code may have reshaped the tree, which is then left as it is.
        // (The top is alive, held by the stack, so comparing its name is safe.)
        const auto& stack = tree_->stk;
        if (!stack.empty() && stack.back().get() == call.node && stack.back()->name == *call.name) {
            if (!g_core->finish(*tree_, *call.name, now, no_extra_.ptr())) {
                fail();
            }
        }
        Py_DECREF(call.key);
    }
}

const std::string* Recording::c_function_name(PyObject* function) noexcept {
    if (!PyCFunction_Check(function)) {
        return nullptr;
    }
    auto* cfunction = reinterpret_cast<PyCFunctionObject*>(function);
    PyObject* self = PyCFunction_GET_SELF(function);
    // What the name depends on besides the method entry: the module, the class, or for
    // methods of instances, the instance's class.
    PyObject* owner = nullptr;
    if (self != nullptr) {
        owner = PyModule_Check(self) || PyType_Check(self) || PyCapsule_CheckExact(self)
                    ? self
                    : reinterpret_cast<PyObject*>(Py_TYPE(self));
    }
    const auto key = std::make_pair(static_cast<const void*>(cfunction->m_ml), owner);
    auto found = c_names_.find(key);
    if (found != c_names_.end()) {
        return &found->second.second;
    }
    try {
        const std::string method = cfunction->m_ml->ml_name ? cfunction->m_ml->ml_name : "?";
        std::string module = "builtins";
        std::string qualname = method;
        if (owner != nullptr && PyType_Check(owner)) {
            module = str_attr(owner, "__module__", "builtins");
            qualname = str_attr(owner, "__qualname__", "?") + "." + method;
        } else if (cfunction->m_module != nullptr && PyUnicode_Check(cfunction->m_module)) {
            module = utf8_of(cfunction->m_module);
        } else if (owner != nullptr && PyModule_Check(owner)) {
            module = str_attr(owner, "__name__", "?");
        }
        auto inserted =
            c_names_.emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(owner),
                                                 activity_name(module, qualname)));
        return &inserted.first->second.second;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

void Recording::fail() noexcept {
    listening_ = false;
    if (!error_ && PyErr_Occurred()) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr && traceback != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        error_ = py::reinterpret_steal<py::object>(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    PyErr_Clear();
}

}  // namespace vorel::tracer
