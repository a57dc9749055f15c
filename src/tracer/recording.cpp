#include "tracer/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <frameobject.h>
// The frame object's layout, to read its code in place on every call (see cached_name).
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "serial/numbers.hpp"

namespace vorel::tracer {

// The log of one recorded thread: events as 64-bit words in chunks that are never moved.
// A call is two words, ((time - start) << 1 | 1) and its name id; a return is one word,
// (time - start) << 1. Times are ticks of the recorder's clock while recording, nanoseconds
// once the recording is analysed. While the tree is built, the top bit of a name id word marks
// a call that is kept.
class ThreadLog {
public:
    ThreadLog(Recording& recording, PyThreadState* thread, py::object thread_object, int64_t now)
        : recording(&recording),
          thread(thread),
          ident(thread->thread_id),
          thread_object(std::move(thread_object)),
          attached(now),
          last(now),
          base_(recording.started_ticks()) {}
    ~ThreadLog() { release(); }

    Recording* recording;
    PyThreadState* thread;  // compared only, never followed once the thread may be gone
    unsigned long ident;
    py::object thread_object;  // the threading.Thread, for its name; None when unknown
    PyObject* hook = nullptr;  // borrowed; null once the interpreter let go of it
    Py_tracefunc previous_func = nullptr;
    PyObject* previous_obj = nullptr;  // strong: the profiler this thread had before
    std::vector<PyObject*> keys;       // strong: frame or function of each open call
    // Times in ticks of the recorder's clock.
    int64_t attached;
    int64_t finished_at = -1;  // when the thread ended, -1 while it runs
    int64_t last;              // time of the last event seen
    bool in_event = false;
    bool installed_at_stop = false;  // our hook still had the thread when recording stopped
    uint64_t events = 0;             // calls opened

    bool finished() const { return finished_at >= 0; }

    // Room for two more words; false (with MemoryError set) when there is none to be had.
    bool reserve() noexcept { return end_ - pos_ >= 2 || grow(); }

    [[gnu::noinline]] bool grow() noexcept {
        try {
            if (!chunks_.empty()) {
                chunks_.back().second = static_cast<size_t>(pos_ - chunks_.back().first.get());
            }
            const size_t size = chunks_.empty() ? 1024 : std::min<size_t>(capacity_ * 2, 1 << 20);
            std::unique_ptr<uint64_t[]> words(new uint64_t[size]);  // not zeroed: written first
            chunks_.emplace_back(std::move(words), 0);
            capacity_ = size;
            pos_ = chunks_.back().first.get();
            end_ = pos_ + size;
            return true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }

    bool open(uint32_t name, int64_t now, PyObject* key) noexcept {
        if (!reserve()) {
            return false;
        }
        try {
            keys.push_back(key);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        Py_INCREF(key);
        *pos_++ = (static_cast<uint64_t>(now - base_) << 1) | 1u;
        *pos_++ = name;
        last = now;
        ++events;
        return true;
    }

    // Closes the open call of `key` and any inside it whose return was not seen.
    void close(PyObject* key, int64_t now) noexcept {
        last = now;
        if (!keys.empty() && keys.back() == key && reserve()) {
            // The usual case: the innermost open call returns.
            *pos_++ = static_cast<uint64_t>(now - base_) << 1;
            keys.pop_back();
            Py_DECREF(key);
            return;
        }
        size_t at = keys.size();
        while (at > 0 && keys[at - 1] != key) {
            --at;
        }
        if (at == 0) {
            return;  // a call that began before recording started
        }
        close_from(at - 1, now);
    }

    void close_from(size_t from, int64_t now) noexcept {
        while (keys.size() > from) {
            if (!reserve()) {
                PyErr_Clear();  // the build closes what stays open at the stop time
                return;
            }
            *pos_++ = static_cast<uint64_t>(now - base_) << 1;
            PyObject* key = keys.back();
            keys.pop_back();
            Py_DECREF(key);
        }
    }

    template <typename Visit>
    void for_each_word(Visit&& visit) {
        for (size_t i = 0; i < chunks_.size(); ++i) {
            uint64_t* words = chunks_[i].first.get();
            const size_t used =
                i + 1 == chunks_.size() ? static_cast<size_t>(pos_ - words) : chunks_[i].second;
            for (size_t j = 0; j < used; ++j) {
                visit(words + j);
            }
        }
    }

    size_t bytes() const {
        size_t total = keys.capacity() * sizeof(PyObject*);
        size_t size = 1024;
        for (size_t i = 0; i < chunks_.size(); ++i) {
            total += size * sizeof(uint64_t);
            size = std::min<size_t>(size * 2, 1 << 20);
        }
        return total;
    }

    void release_keys() noexcept {
        for (PyObject* key : keys) {
            Py_DECREF(key);
        }
        keys.clear();
        keys.shrink_to_fit();
    }

    void release() noexcept {
        release_keys();
        chunks_.clear();
        chunks_.shrink_to_fit();
        pos_ = end_ = nullptr;
        long_ends.clear();
    }

    // Worked out when recording stops (Recording::analyse), for building or writing the tree.
    // Ends of the calls whose span is too long for their name word, by their place in the log.
    std::unordered_map<size_t, int64_t> long_ends;
    // Nanoseconds after the start of the recording:
    int64_t attached_rel = 0;  // where the thread activity begins
    int64_t end_rel = 0;       // where the thread's open calls and its thread activity end
    std::string label;         // "thread:NAME" when each thread has an activity of its own
    bool label_kept = false;   // ... and the tree keeps that activity

private:
    std::vector<std::pair<std::unique_ptr<uint64_t[]>, size_t>> chunks_;
    size_t capacity_ = 0;
    int64_t base_;  // the start of the recording, which the log's times count from
    uint64_t* pos_ = nullptr;
    uint64_t* end_ = nullptr;
};

namespace {

const CoreApi* g_core = nullptr;
// The per-code-object slot that holds the id of the code's activity name.
Py_ssize_t g_name_slot = -1;
PyTypeObject* g_hook_type = nullptr;
// Every activity name ever made, by id (0 is none). Names live as long as the process: there
// is one per function, not per call.
std::vector<std::string> g_names(1);
std::unordered_map<std::string, uint32_t> g_name_ids;
uint32_t g_gc_names[3] = {0, 0, 0};
// Recordings between start and stop, for the fork guard.
std::vector<Recording*> g_active;
// Marks on the name word of a call, set when recording stops: the build discovers the call
// (kKeptBit), and the tree keeps it (kStaysBit: not dropped as a zero-span leaf in concise mode).
// Between them and the name id goes the call's span in nanoseconds, so that the text can be
// written as the calls open; a span of a second or more is kept aside (kLongSpan).
constexpr uint64_t kKeptBit = uint64_t(1) << 63;
constexpr uint64_t kStaysBit = uint64_t(1) << 62;
constexpr int kSpanShift = 32;
constexpr uint64_t kLongSpan = (uint64_t(1) << 30) - 1;
constexpr uint64_t kNameMask = 0xffffffffu;

uint32_t name_of(uint64_t word) { return static_cast<uint32_t>(word & kNameMask); }

// The end of the call whose name word is `word`, the `call`-th of `log`, opened at `start`.
int64_t end_of(const ThreadLog& log, uint64_t word, size_t call, int64_t start) {
    const uint64_t span = (word >> kSpanShift) & kLongSpan;
    return span == kLongSpan ? log.long_ends.at(call) : start + static_cast<int64_t>(span);
}

// The object a thread state holds while a thread is recorded.
struct HookObject {
    PyObject_HEAD std::shared_ptr<Recording>* owner;  // heap-held: the object is a C struct
    std::shared_ptr<ThreadLog>* log_owner;
    Recording* recording;  // owner->get(), read on every event
    ThreadLog* log;        // log_owner->get()
};

bool is_our_hook(PyThreadState* thread) {
    return thread->c_profilefunc == &Recording::hook && thread->c_profileobj != nullptr &&
           Py_TYPE(thread->c_profileobj) == g_hook_type;
}

void hook_dealloc(PyObject* self) {
    auto* hook = reinterpret_cast<HookObject*>(self);
    if (hook->owner != nullptr) {
        ThreadLog* log = hook->log;
        if (log->hook == self) {
            log->hook = nullptr;
            // A thread that ends lets go of its profiler with no Python frame left running.
            PyThreadState* thread = PyThreadState_Get();
            if (thread == log->thread && thread->cframe->current_frame == nullptr &&
                !log->finished()) {
                log->finished_at = clock_ticks();
            }
        }
        std::shared_ptr<Recording> recording = std::move(*hook->owner);
        std::shared_ptr<ThreadLog> kept = std::move(*hook->log_owner);
        delete hook->owner;
        delete hook->log_owner;
        hook->owner = nullptr;
        hook->log_owner = nullptr;
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// What a profile function put back with sys.setprofile is called with: the events as text.
int event_code(PyObject* event) {
    static const char* const names[] = {"call",   "exception",   "line",     "return",
                                        "c_call", "c_exception", "c_return", "opcode"};
    if (PyUnicode_Check(event)) {
        for (int what = 0; what < 8; ++what) {
            if (PyUnicode_CompareWithASCIIString(event, names[what]) == 0) {
                return what;
            }
        }
    }
    return -1;
}

// Called when a program puts our hook back with sys.setprofile (or threading.setprofile):
// the thread is taken back by the native hook and the event goes on as usual.
PyObject* hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frame = nullptr;
    PyObject* event = nullptr;
    PyObject* arg = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "hook", 3, 3, &frame, &event, &arg)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "a profile hook takes (frame, event, arg)");
        }
        return nullptr;
    }
    auto* hook = reinterpret_cast<HookObject*>(self);
    Recording* recording = hook->recording;
    if (recording == nullptr) {
        Py_RETURN_NONE;
    }
    PyThreadState* thread = PyThreadState_Get();
    PyObject* target = nullptr;
    if (recording->listening()) {
        if (hook->log->thread == thread && !hook->log->finished()) {
            target = self;
        } else if (recording->all_threads()) {
            try {
                ThreadLog* log = recording->attach_current_thread(py::none());
                target = log != nullptr ? log->hook : nullptr;
            } catch (py::error_already_set& error) {
                error.restore();
                return nullptr;
            }
        }
    }
    if (target == nullptr) {
        // Nothing of ours to record here: leave the thread without a profiler.
        if (_PyEval_SetProfile(thread, nullptr, nullptr) != 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (thread->c_profileobj != target || thread->c_profilefunc != &Recording::hook) {
        if (_PyEval_SetProfile(thread, &Recording::hook, target) != 0) {
            return nullptr;
        }
        recording->note_resumed(*reinterpret_cast<HookObject*>(target)->log, clock_ticks());
    }
    const int what = event_code(event);
    if (what >= 0 && PyFrame_Check(frame)) {
        Recording::hook(target, reinterpret_cast<PyFrameObject*>(frame), what, arg);
    }
    Py_RETURN_NONE;
}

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
std::string safe_name(std::string name) {
    for (char& c : name) {
        if (c == ',' || c == '[' || c == ']' || c == '$') {
            c = '_';
        }
    }
    return name;
}

uint32_t intern(std::string name) {
    auto found = g_name_ids.find(name);
    if (found != g_name_ids.end()) {
        return found->second;
    }
    const auto id = static_cast<uint32_t>(g_names.size());
    g_names.push_back(name);
    g_name_ids.emplace(std::move(name), id);
    return id;
}

void no_free(void*) {}

// The interpreter's layout of a code object's extra slots (co_extra), read in place on every
// call instead of through _PyCode_GetExtra; used only once a check at import has found that it
// reads what _PyCode_SetExtra wrote.
struct CodeExtras {
    Py_ssize_t size;
    void* slots[1];
};
bool g_extras_in_place = false;

// The name id cached in `code`, 0 when none is yet.
inline uint32_t cached_name(PyCodeObject* code) noexcept {
    void* cached = nullptr;
    if (g_extras_in_place) {
        const auto* extras = static_cast<const CodeExtras*>(code->co_extra);
        if (extras != nullptr && g_name_slot < extras->size) {
            cached = extras->slots[g_name_slot];
        }
    } else if (_PyCode_GetExtra(reinterpret_cast<PyObject*>(code), g_name_slot, &cached) != 0) {
        PyErr_Clear();
        cached = nullptr;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cached));
}

void check_extras_layout() {
    PyObject* code = Py_CompileString("0", "<vorel>", Py_eval_input);
    if (code == nullptr) {
        PyErr_Clear();
        return;
    }
    void* const mark = reinterpret_cast<void*>(uintptr_t(0x5a5a));
    if (_PyCode_SetExtra(code, g_name_slot, mark) == 0) {
        g_extras_in_place = true;
        g_extras_in_place = cached_name(reinterpret_cast<PyCodeObject*>(code)) == 0x5a5a;
        _PyCode_SetExtra(code, g_name_slot, nullptr);
    } else {
        PyErr_Clear();
    }
    Py_DECREF(code);
}

// Makes the name id of a code object on its first call and caches it in the code object:
// "module:qualname", the module being the `__name__` of the globals the code runs in, or for
// code run by exec or eval in globals without one, the file name it was compiled with.
uint32_t code_name(PyCodeObject* code, PyFrameObject* frame) noexcept {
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
        const uint32_t id = intern(safe_name(
            module + ":" + str_attr(reinterpret_cast<PyObject*>(code), "co_qualname", "?")));
        if (_PyCode_SetExtra(reinterpret_cast<PyObject*>(code), g_name_slot,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(id))) != 0) {
            return 0;
        }
        return id;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return 0;
    }
}

// fnmatch-style matching of a whole name: * any run, ? one character, [set] and [!set].
bool glob_match(const char* pattern, const char* text) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
            continue;
        }
        bool matched = false;
        const char* next = pattern + 1;
        if (*pattern == '?') {
            matched = true;
        } else if (*pattern == '[') {
            const char* p = pattern + 1;
            const bool negate = *p == '!';
            if (negate) {
                ++p;
            }
            bool in_set = false;
            const char* first = p;
            while (*p != '\0' && (*p != ']' || p == first)) {
                if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
                    in_set |= *p <= *text && *text <= p[2];
                    p += 3;
                } else {
                    in_set |= *p == *text;
                    ++p;
                }
            }
            if (*p == ']') {
                matched = in_set != negate;
                next = p + 1;
            } else {
                matched = *text == '[';  // no closing bracket: a plain '['
            }
        } else if (*pattern != '\0') {
            matched = *pattern == *text;
        }
        if (matched) {
            pattern = next;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

void after_fork_in_child() {
    std::vector<Recording*> active;
    active.swap(g_active);
    for (Recording* recording : active) {
        recording->abandon_after_fork();
    }
}

}  // namespace

void init_tracer_module(py::module_& module) {
    // Importing _vorel registers Tree for pybind11 and publishes the core's entry points.
    py::module_::import("_vorel");
    g_core = static_cast<const CoreApi*>(py::get_shared_data(kCoreApiKey));
    if (g_core == nullptr) {
        throw py::import_error("_vorel does not offer the tree core to other modules");
    }
    if (g_name_slot < 0) {
        g_name_slot = _PyEval_RequestCodeExtraIndex(&no_free);
        if (g_name_slot < 0) {
            throw py::import_error("no free per-code slot for caching activity names");
        }
        check_extras_layout();
        for (int generation = 0; generation < 3; ++generation) {
            g_gc_names[generation] = intern("gc:collect(" + std::to_string(generation) + ")");
        }
    }
    if (g_hook_type == nullptr) {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&hook_dealloc)},
                                      {Py_tp_call, reinterpret_cast<void*>(&hook_call)},
                                      {0, nullptr}};
        static PyType_Spec hook_type_spec = {"vorel._tracer._Hook", sizeof(HookObject), 0,
                                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                             slots};
        g_hook_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&hook_type_spec));
        if (g_hook_type == nullptr) {
            throw py::error_already_set();
        }
    }
    choose_clock();
    module.attr("clock") = clock_name();
    // A forked child must not go on recording into logs that nobody will ever read.
    module.attr("_after_fork_in_child") = py::cpp_function(&after_fork_in_child);
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           module.attr("_after_fork_in_child"));
}

Recording::Recording(std::shared_ptr<Tree> tree, Options options)
    : tree_(std::move(tree)), options_(std::move(options)) {
    if (!tree_) {
        throw py::type_error("a recording needs a Tree");
    }
    if (options_.min_duration < 0 || options_.min_duration != options_.min_duration) {
        throw py::value_error("min_duration must be a number of seconds, 0 or more");
    }
}

Recording::~Recording() {
    auto found = std::find(g_active.begin(), g_active.end(), this);
    if (found != g_active.end()) {
        g_active.erase(found);
    }
}

ThreadLog* Recording::attach(PyThreadState* thread, py::object thread_object) {
    auto log = std::make_shared<ThreadLog>(*this, thread, std::move(thread_object), clock_ticks());
    logs_.push_back(log);
    log->previous_func = thread->c_profilefunc;
    log->previous_obj = Py_XNewRef(thread->c_profileobj);
    try {
        install(log, thread);
    } catch (...) {
        Py_CLEAR(log->previous_obj);
        logs_.pop_back();
        throw;
    }
    return log.get();
}

void Recording::install(const std::shared_ptr<ThreadLog>& log, PyThreadState* thread) {
    auto owner = std::make_unique<std::shared_ptr<Recording>>(shared_from_this());
    auto log_owner = std::make_unique<std::shared_ptr<ThreadLog>>(log);
    auto* hook = reinterpret_cast<HookObject*>(g_hook_type->tp_alloc(g_hook_type, 0));
    if (hook == nullptr) {
        throw py::error_already_set();
    }
    hook->owner = owner.release();
    hook->log_owner = log_owner.release();
    hook->recording = this;
    hook->log = log.get();
    PyObject* hook_object = reinterpret_cast<PyObject*>(hook);
    if (_PyEval_SetProfile(thread, &Recording::hook, hook_object) != 0) {
        Py_DECREF(hook_object);
        throw py::error_already_set();
    }
    log->hook = hook_object;
    Py_DECREF(hook_object);  // the thread state holds it now
}

ThreadLog* Recording::attach_current_thread(py::object thread_object) {
    PyThreadState* thread = PyThreadState_Get();
    for (const auto& log : logs_) {
        if (log->thread == thread && !log->finished()) {
            if (log->hook == nullptr) {
                // The thread was taken from us and comes back (threading.setprofile with
                // the hook of another thread): the same log goes on.
                install(log, thread);
                note_resumed(*log, clock_ticks());
            }
            return log.get();
        }
    }
    if (thread_object.is_none()) {
        thread_object = thread_object_of(thread->thread_id);
    }
    return attach(thread, std::move(thread_object));
}

py::object Recording::thread_object_of(unsigned long ident) {
    // The threading module knows the names of the threads it made (and of the main thread).
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (threading == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    auto module = py::reinterpret_steal<py::object>(threading);
    try {
        py::object active = module.attr("_active");
        py::object found = active.attr("get")(py::int_(ident));
        return found;
    } catch (py::error_already_set&) {
        return py::none();
    }
}

void Recording::start() {
    if (active_) {
        throw std::runtime_error("the recording is already started");
    }
    if (!logs_.empty()) {
        throw std::runtime_error("a recording records once; make a new one");
    }
    starter_ = PyThreadState_Get();
    started_ = read_clocks();
    error_ = py::object();
    active_ = true;
    listening_ = true;
    g_active.push_back(this);
    try {
        // Imports and patching first: nothing of ours is to be recorded.
        if (options_.all_threads) {
            // Threads are named after their threading.Thread (the main thread "MainThread"),
            // also in a program that never imports the module itself.
            py::module_::import("threading");
        }
        if (options_.gc) {
            std::weak_ptr<Recording> weak = weak_from_this();
            gc_callback_ = py::cpp_function([weak](const py::str& phase, const py::dict& info) {
                if (auto recording = weak.lock()) {
                    const int generation =
                        info.contains("generation") ? py::cast<int>(info["generation"]) : 0;
                    recording->on_gc(std::string(phase) == "start", generation);
                }
            });
            py::module_::import("gc").attr("callbacks").attr("append")(gc_callback_);
        }
        if (options_.all_threads) {
            patch_thread_start();
            for (PyThreadState* thread = PyInterpreterState_ThreadHead(starter_->interp);
                 thread != nullptr; thread = PyThreadState_Next(thread)) {
                if (thread != starter_) {
                    attach(thread, thread_object_of(thread->thread_id));
                }
            }
        }
        attach(starter_, options_.all_threads ? thread_object_of(starter_->thread_id) : py::none());
    } catch (...) {
        listening_ = false;
        active_ = false;
        if (gc_callback_) {
            py::module_::import("gc").attr("callbacks").attr("remove")(gc_callback_);
            gc_callback_ = py::object();
        }
        unpatch_thread_start();
        uninstall_all();
        logs_.clear();
        throw;
    }
}

void Recording::patch_thread_start() {
    // Threads started while recording get their hook before their first call, through a
    // starter of ours in place of _thread.start_new_thread (which threading uses too).
    py::module_ thread_module = py::module_::import("_thread");
    saved_start_thread_ = thread_module.attr("start_new_thread");
    std::weak_ptr<Recording> weak = weak_from_this();
    py::object original = saved_start_thread_;
    py::cpp_function starter(
        [weak, original](py::object function, py::object args, py::object kwargs) {
            py::cpp_function bootstrap([weak, function, args, kwargs]() {
                auto recording = weak.lock();
                if (recording && recording->listening()) {
                    // threading.Thread starts its threads with its own _bootstrap method.
                    py::object owner = py::getattr(function, "__self__", py::none());
                    py::object threading = py::module_::import("threading");
                    if (!py::isinstance(owner, threading.attr("Thread"))) {
                        owner = py::none();
                    }
                    recording->attach_current_thread(owner);
                }
                recording.reset();
                py::object result =
                    kwargs.is_none() ? function(*args) : function(*args, **kwargs.cast<py::dict>());
                if (auto again = weak.lock()) {
                    again->thread_finished_here();
                }
                return result;
            });
            return original(bootstrap, py::tuple());
        },
        py::arg("function"), py::arg("args"), py::arg("kwargs") = py::none());
    thread_start_ = starter;
    thread_module.attr("start_new_thread") = starter;
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (threading != nullptr) {
        auto module = py::reinterpret_steal<py::object>(threading);
        saved_threading_start_ = module.attr("_start_new_thread");
        module.attr("_start_new_thread") = starter;
    } else {
        PyErr_Clear();
    }
}

void Recording::unpatch_thread_start() noexcept {
    if (!thread_start_) {
        return;
    }
    try {
        py::module_ thread_module = py::module_::import("_thread");
        if (py::object(thread_module.attr("start_new_thread")).is(thread_start_)) {
            thread_module.attr("start_new_thread") = saved_start_thread_;
        }
        PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
        if (threading != nullptr) {
            auto module = py::reinterpret_steal<py::object>(threading);
            if (py::object(module.attr("_start_new_thread")).is(thread_start_)) {
                module.attr("_start_new_thread") =
                    saved_threading_start_ ? saved_threading_start_ : saved_start_thread_;
            }
        } else {
            PyErr_Clear();
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    thread_start_ = py::object();
    saved_start_thread_ = py::object();
    saved_threading_start_ = py::object();
}

void Recording::remove_gc_callback() noexcept {
    if (!gc_callback_) {
        return;
    }
    try {
        py::module_::import("gc").attr("callbacks").attr("remove")(gc_callback_);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    gc_callback_ = py::object();
}

void Recording::thread_finished_here() noexcept {
    PyThreadState* thread = PyThreadState_Get();
    for (const auto& log : logs_) {
        if (log->thread == thread && !log->finished()) {
            log->finished_at = clock_ticks();
            log->close_from(0, log->finished_at);
            hand_back(*log, thread);
        }
    }
}

void Recording::hand_back(ThreadLog& log, PyThreadState* thread) noexcept {
    // Puts back the profiler the thread had before, if ours is still the one it has.
    if (log.hook == nullptr || thread->c_profilefunc != &Recording::hook ||
        thread->c_profileobj != log.hook) {
        return;
    }
    Py_tracefunc func = log.previous_func;
    PyObject* obj = log.previous_obj;
    log.previous_obj = nullptr;
    log.previous_func = nullptr;
    if (_PyEval_SetProfile(thread, func, obj) != 0) {
        PyErr_Clear();  // an audit hook refused: leave no profiler rather than ours
        if (_PyEval_SetProfile(thread, nullptr, nullptr) != 0) {
            PyErr_Clear();
        }
    }
    Py_XDECREF(obj);
}

void Recording::note_resumed(ThreadLog& log, int64_t now) {
    interruptions_.emplace_back(log.last, now);
    log.last = now;
}

std::vector<Interruption> Recording::interruptions() const {
    // While recording, the line from ticks to nanoseconds runs through the clocks' readings now.
    const TickScale scale = active_ ? TickScale(started_, read_clocks()) : scale_;
    auto seconds = [&](int64_t ticks) {
        return seconds_of_ns(started_.ns + scale.ns_after(ticks - started_.ticks));
    };
    std::vector<Interruption> result;
    result.reserve(interruptions_.size());
    for (const auto& [start, end] : interruptions_) {
        result.emplace_back(seconds(start), seconds(end));
    }
    return result;
}

void Recording::uninstall_all() noexcept {
    // Only thread states that still exist are touched: a log's thread may be long gone.
    PyThreadState* current = PyThreadState_Get();
    for (PyThreadState* thread = PyInterpreterState_ThreadHead(current->interp); thread != nullptr;
         thread = PyThreadState_Next(thread)) {
        if (!is_our_hook(thread)) {
            continue;
        }
        auto* hook = reinterpret_cast<HookObject*>(thread->c_profileobj);
        if (hook->recording == this) {
            hook->log->installed_at_stop = true;
            hand_back(*hook->log, thread);
        }
    }
}

void Recording::stop() {
    if (!active_) {
        return;
    }
    PyThreadState* thread = PyThreadState_Get();
    if (thread != starter_) {
        throw std::runtime_error("a recording must stop on the thread that started it");
    }
    stopped_ = read_clocks();
    scale_ = TickScale(started_, stopped_);
    listening_ = false;
    active_ = false;
    auto found = std::find(g_active.begin(), g_active.end(), this);
    if (found != g_active.end()) {
        g_active.erase(found);
    }
    unpatch_thread_start();
    remove_gc_callback();
    uninstall_all();
    for (const auto& log : logs_) {
        // A thread taken from us (sys.setprofile, another profiler) and never handed back.
        if (!log->finished() && !log->installed_at_stop) {
            interruptions_.emplace_back(log->last, stopped_.ticks);
        }
    }
    try {
        analyse();
        if (options_.build) {
            build();
        }
    } catch (...) {
        release_logs();
        throw;
    }
    if (error_) {
        py::object error = std::move(error_);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

void Recording::abandon_after_fork() noexcept {
    listening_ = false;
    active_ = false;
    // Ends here, as far as this child is concerned: its interruptions read in seconds from now.
    stopped_ = read_clocks();
    scale_ = TickScale(started_, stopped_);
    // The child gets its thread starters and gc callbacks back as they were, so that a recording
    // it starts itself (vorel trace follows children) begins from a clean slate.
    unpatch_thread_start();
    remove_gc_callback();
    PyThreadState* thread = PyThreadState_Get();
    for (const auto& log : logs_) {
        if (log->thread == thread) {
            hand_back(*log, thread);
        }
    }
    release_logs();
}

int Recording::hook(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    auto* hook = reinterpret_cast<HookObject*>(obj);
    Recording& self = *hook->recording;
    ThreadLog& log = *hook->log;
    if (!self.listening_) {
        if (!self.active_ && !log.in_event) {
            // Stopped while another profiler was on top, which has now handed the thread back:
            // pass it on to the profiler we replaced. Nothing of `self` is touched afterwards,
            // since dropping the hook may destroy it.
            PyThreadState* thread = PyThreadState_Get();
            Py_tracefunc func = log.previous_func;
            PyObject* previous = log.previous_obj;
            log.previous_obj = nullptr;
            log.previous_func = nullptr;
            if (_PyEval_SetProfile(thread, func, previous) != 0) {
                PyErr_Clear();
            }
            Py_XDECREF(previous);
        }
        return 0;
    }
    switch (what) {
        case PyTrace_CALL: {
            const int64_t now = clock_ticks();
            PyCodeObject* code = frame->f_frame->f_code;  // borrowed: the frame holds it
            uint32_t name = cached_name(code);
            if (name == 0) {
                log.in_event = true;
                name = code_name(code, frame);
                log.in_event = false;
            }
            if (name == 0 || !log.open(name, now, reinterpret_cast<PyObject*>(frame))) {
                self.fail();
            }
            break;
        }
        case PyTrace_RETURN:
            log.close(reinterpret_cast<PyObject*>(frame), clock_ticks());
            break;
        case PyTrace_C_CALL:
            if (self.options_.c_calls) {
                const int64_t now = clock_ticks();
                log.in_event = true;
                const uint32_t name = self.c_function_name(arg);
                log.in_event = false;
                if (name != 0) {
                    if (!log.open(name, now, arg)) {
                        self.fail();
                    }
                } else if (PyErr_Occurred()) {
                    self.fail();
                }
            }
            break;
        case PyTrace_C_RETURN:
        case PyTrace_C_EXCEPTION:
            if (self.options_.c_calls) {
                log.close(arg, clock_ticks());
            }
            break;
        default:
            break;
    }
    return 0;
}

void Recording::on_gc(bool starting, int generation) noexcept {
    if (!listening_) {
        return;
    }
    PyThreadState* thread = PyThreadState_Get();
    if (!is_our_hook(thread)) {
        return;
    }
    auto* hook = reinterpret_cast<HookObject*>(thread->c_profileobj);
    if (hook->recording != this) {
        return;
    }
    ThreadLog& log = *hook->log;
    const int64_t now = clock_ticks();
    if (starting) {
        if (!log.open(g_gc_names[std::clamp(generation, 0, 2)], now, Py_None)) {
            PyErr_Clear();
        }
    } else if (!log.keys.empty() && log.keys.back() == Py_None) {
        log.close(Py_None, now);
    }
}

uint32_t Recording::c_function_name(PyObject* function) noexcept {
    if (!PyCFunction_Check(function)) {
        return 0;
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
        return found->second.second;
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
        const uint32_t id = intern(safe_name(module + ":" + qualname));
        c_names_.emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(owner), id));
        return id;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return 0;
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

size_t Recording::log_bytes() const {
    size_t total = 0;
    for (const auto& log : logs_) {
        total += log->bytes();
    }
    return total;
}

std::vector<std::pair<std::string, FunctionStats>> Recording::top_functions(size_t limit) const {
    std::vector<std::pair<std::string, FunctionStats>> result;
    for (size_t id = 0; id < stats_.size(); ++id) {
        if (stats_[id].calls > 0) {
            result.emplace_back(g_names[id], stats_[id]);
        }
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return a.second.self != b.second.self ? a.second.self > b.second.self : a.first < b.first;
    });
    if (result.size() > limit) {
        result.resize(limit);
    }
    return result;
}

void Recording::release_logs() noexcept {
    for (const auto& log : logs_) {
        log->release();
    }
    logs_.clear();
    pending_ = false;
}

std::string Recording::thread_label(ThreadLog& log) {
    std::string label = "thread-" + std::to_string(log.ident);
    if (log.thread_object.is_none() && !log.finished()) {
        // Recording began before the threading module knew the thread (a process that imports
        // it later): it may know it now, and the thread still has its ident.
        log.thread_object = thread_object_of(log.ident);
    }
    if (!log.thread_object.is_none()) {
        label = str_attr(log.thread_object.ptr(), "name", label.c_str());
    }
    return safe_name("thread:" + label);
}

// One pass over every log: which calls the build discovers (the volume controls), which of them
// the tree keeps (in concise mode it drops a closed leaf shorter than its threshold, computed
// here on the very values it will be given), when each call ends, the functions' figures, and
// the counts and depth the tree will have. Nothing of the tree changes.
void Recording::analyse() {
    // Which names pass include/exclude, decided once per name.
    std::vector<int8_t> passes(g_names.size(), -1);
    auto name_passes = [&](uint32_t id) {
        if (passes[id] < 0) {
            const char* name = g_names[id].c_str();
            bool keep = options_.include.empty();
            for (const auto& pattern : options_.include) {
                keep = keep || glob_match(pattern.c_str(), name);
            }
            for (const auto& pattern : options_.exclude) {
                keep = keep && !glob_match(pattern.c_str(), name);
            }
            passes[id] = keep ? 1 : 0;
        }
        return passes[id] == 1;
    };
    const auto min_ns = static_cast<int64_t>(options_.min_duration * 1e9);
    auto seconds = [&](int64_t rel) { return seconds_of_ns(started_.ns + rel); };
    // Nanoseconds after the start of a time in ticks.
    auto rel_ns = [&](int64_t ticks) { return scale_.ns_after(ticks - started_.ticks); };
    const bool concise = tree_->mode == 0;
    const double threshold = tree_->zin_threshold;
    // Whether the tree drops an activity from `start` to `end` with nothing kept inside: the
    // test of the tree's own finish, on the same numbers. The difference of the two seconds is
    // the span in nanoseconds to a tiny fraction of one, so only spans within a nanosecond of
    // the threshold need the test itself.
    const double threshold_ns = threshold * 1e9;
    auto dropped = [&](int64_t start, int64_t end) {
        if (!concise) {
            return false;
        }
        const auto span = static_cast<double>(end >= start ? end - start : start - end);
        if (span > threshold_ns + 1.0) {
            return false;
        }
        if (span < threshold_ns - 1.0) {
            return true;
        }
        return threshold > std::abs(seconds(end) - seconds(start));
    };
    const int64_t stop_rel = stopped_.ns - started_.ns;
    std::vector<uint32_t> on_stack(g_names.size(), 0);
    struct Sums {
        uint64_t calls = 0;
        int64_t total = 0;  // nanoseconds
        int64_t self = 0;
    };
    std::vector<Sums> sums_of(g_names.size());
    // Levels of the tree's stack above the recorded activities: what is open in it now, and
    // each thread's activity.
    const uint64_t base = tree_->stk.size() + (options_.all_threads ? 1 : 0);
    uint64_t depth = tree_->depth;

    struct Open {
        uint64_t* name_word;
        int64_t start;
        size_t call;        // its place among the calls of the log, for its end
        int64_t depth;      // levels of activities that pass the name filters, this one included
        int64_t children;   // time spent in calls inside, for self time
        bool named;         // its name passes the include/exclude patterns
        bool passes;        // ... and its depth is kept
        bool kept_inside;   // a call inside is discovered
        bool stays_inside;  // a call inside is kept by the tree
    };
    std::vector<Open> stack;
    ThreadLog* current = nullptr;
    auto close = [&](int64_t now) {
        Open call = stack.back();
        stack.pop_back();
        const uint64_t span = static_cast<uint64_t>(now - call.start);
        if (now >= call.start && span < kLongSpan) {
            *call.name_word |= span << kSpanShift;
        } else {
            current->long_ends.emplace(call.call, now);
            *call.name_word |= kLongSpan << kSpanShift;
        }
        const uint32_t id = name_of(*call.name_word);
        const int64_t duration = now - call.start;
        const bool keep = call.passes && (duration >= min_ns || call.kept_inside);
        const bool stays = keep && (call.stays_inside || !dropped(call.start, now));
        if (keep) {
            *call.name_word |= kKeptBit;
            ++discovered_;
        }
        if (stays) {
            *call.name_word |= kStaysBit;
            ++activities_;
            depth = std::max<uint64_t>(depth, base + static_cast<uint64_t>(call.depth));
        }
        // A call left out by name is no function of the summary either: its own time is its
        // caller's, as its inner calls are the caller's children.
        --on_stack[id];
        if (call.named) {
            Sums& sums = sums_of[id];
            ++sums.calls;
            sums.self += duration - call.children;
            if (on_stack[id] == 0) {
                sums.total += duration;
            }
        }
        if (!stack.empty()) {
            Open& parent = stack.back();
            parent.children += call.named ? duration : call.children;
            // What a call that is not discovered holds goes to its caller.
            parent.kept_inside |= keep || (!call.passes && call.kept_inside);
            parent.stays_inside |= stays || (!keep && call.stays_inside);
        }
        return stays || (!keep && call.stays_inside);
    };

    std::vector<ThreadLog*> recorded;
    for (const auto& log : logs_) {
        log->release_keys();
        if (log->events > 0) {
            recorded.push_back(log.get());
        }
    }
    threads_seen_ = options_.all_threads ? recorded.size() : (logs_.empty() ? 0 : 1);
    for (ThreadLog* log : recorded) {
        current = log;
        calls_seen_ += log->events;
        bool open_next = false;
        int64_t pending_time = 0;
        size_t calls = 0;
        bool stays_inside = false;
        log->for_each_word([&](uint64_t* word) {
            if (open_next) {
                open_next = false;
                const uint32_t id = static_cast<uint32_t>(*word);
                const int64_t parent_depth = stack.empty() ? 0 : stack.back().depth;
                const bool named = name_passes(id);
                const int64_t level = parent_depth + (named ? 1 : 0);
                const bool kept_level = options_.max_depth < 0 || level <= options_.max_depth;
                ++on_stack[id];
                stack.push_back(Open{word, pending_time, calls++, level, 0, named,
                                     named && kept_level, false, false});
                return;
            }
            // The time, from here on in nanoseconds after the start.
            const int64_t rel = scale_.ns_after(static_cast<int64_t>(*word >> 1));
            *word = (static_cast<uint64_t>(rel) << 1) | (*word & 1u);
            if (*word & 1u) {
                open_next = true;
                pending_time = rel;
            } else if (!stack.empty()) {
                const bool top_level = stack.size() == 1;
                stays_inside |= close(rel) && top_level;
            }
        });
        log->end_rel = log->finished() ? rel_ns(log->finished_at) : stop_rel;
        while (!stack.empty()) {
            const bool top_level = stack.size() == 1;
            stays_inside |= close(log->end_rel) && top_level;
        }
        if (options_.all_threads) {
            log->label = thread_label(*log);
            log->attached_rel = rel_ns(log->attached);
            const int64_t attached = log->attached_rel;
            log->label_kept = stays_inside || !dropped(attached, log->end_rel);
            ++discovered_;
            if (log->label_kept) {
                depth = std::max<uint64_t>(depth, base);
            }
        }
    }
    depth_ = static_cast<uint32_t>(std::min<uint64_t>(depth, UINT32_MAX));
    stats_.assign(sums_of.size(), FunctionStats{});
    for (size_t id = 0; id < sums_of.size(); ++id) {
        stats_[id] = FunctionStats{sums_of[id].calls, static_cast<double>(sums_of[id].total) * 1e-9,
                                   static_cast<double>(sums_of[id].self) * 1e-9};
    }
    pending_ = true;
}

void Recording::build() {
    if (!pending_) {
        return;
    }
    struct Release {
        Recording* self;
        ~Release() { self->release_logs(); }
    } release{this};
    auto seconds = [&](int64_t rel) { return seconds_of_ns(started_.ns + rel); };
    py::dict no_extra;
    py::dict shared_extra;  // every recorded activity shares one empty dictionary
    // The core's handle on each name, interned once per build and given back when it ends: the
    // activities are then opened without hashing their names, and closed as the stack's top.
    struct Handles {
        std::vector<const Name*> of;
        ~Handles() {
            for (const Name* name : of) {
                if (name != nullptr) {
                    g_core->release_name(name);
                }
            }
        }
    } handles{std::vector<const Name*>(g_names.size(), nullptr)};
    auto handle = [&](uint32_t id) {
        if (handles.of[id] == nullptr) {
            handles.of[id] = g_core->intern_name(g_names[id]);
        }
        return handles.of[id];
    };
    for (const auto& log : logs_) {
        if (log->events == 0) {
            continue;
        }
        if (options_.all_threads &&
            !g_core->discover(*tree_, log->label, seconds(log->attached_rel), shared_extra.ptr())) {
            throw py::error_already_set();
        }
        std::vector<uint64_t*> opened;  // name words, for the matching close
        bool open_next = false;
        int64_t pending_time = 0;
        bool failed = false;
        log->for_each_word([&](uint64_t* word) {
            if (failed) {
                return;
            }
            if (open_next) {
                open_next = false;
                opened.push_back(word);
                if (*word & kKeptBit) {
                    const Name* name = handle(name_of(*word));
                    failed = name == nullptr ||
                             !g_core->discover_interned(*tree_, name, seconds(pending_time),
                                                        shared_extra.ptr());
                }
                return;
            }
            const auto rel = static_cast<int64_t>(*word >> 1);
            if (*word & 1u) {
                open_next = true;
                pending_time = rel;
            } else if (!opened.empty()) {
                uint64_t* name_word = opened.back();
                opened.pop_back();
                if (*name_word & kKeptBit) {
                    failed = !g_core->finish_top(*tree_, seconds(rel));
                }
            }
        });
        while (!failed && !opened.empty()) {
            uint64_t* name_word = opened.back();
            opened.pop_back();
            if (*name_word & kKeptBit) {
                failed = !g_core->finish_top(*tree_, seconds(log->end_rel));
            }
        }
        if (!failed && options_.all_threads) {
            failed = !g_core->finish(*tree_, log->label, seconds(log->end_rel), no_extra.ptr());
        }
        if (failed) {
            throw py::error_already_set();
        }
    }
}

namespace {

// Writes a file in large pieces, from a buffer the caller fills in place; errors as OSError
// naming the file.
//
// A file of ours that is there already is replaced by a new one with the same permissions
// rather than emptied: emptying a file whose old contents the system is still writing to disk
// waits for that writing to end (a command run again and again, writing megabytes each time,
// waits several milliseconds a run). A file with other names (hard links), of another owner,
// that is not a plain file (a link to follow, a device) or that may not be written is opened
// as usual: emptied and written, or refused.
class FileWriter {
public:
    static constexpr size_t kPiece = size_t(1) << 18;

    explicit FileWriter(const std::string& path) : path_(path), buffer_(new char[kPiece]) {
        struct stat old;
        if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1 &&
            old.st_uid == ::geteuid() && ::access(path.c_str(), W_OK) == 0 &&
            ::unlink(path.c_str()) == 0) {
            const mode_t mode = old.st_mode & 07777;
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0 && ::fchmod(fd_, mode) != 0) {
                // The mask of new files' permissions applies then; nothing worse.
            }
        }
        if (fd_ < 0) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        }
        if (fd_ < 0) {
            fail();
        }
        at_ = buffer_.get();
    }
    ~FileWriter() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Room for `size` more bytes at the returned place; advance() says how many were used.
    char* room(size_t size) {
        if (static_cast<size_t>(buffer_.get() + kPiece - at_) < size) {
            flush();
            if (size > kPiece) {
                big_.resize(size);
                return big_.data();
            }
        }
        return at_;
    }
    void advance(char* to) {
        if (!big_.empty()) {
            write_out(big_.data(), static_cast<size_t>(to - big_.data()));
            big_.clear();
            return;
        }
        at_ = to;
    }
    void append(std::string_view text) {
        char* at = room(text.size());
        std::memcpy(at, text.data(), text.size());
        advance(at + text.size());
    }
    void close() {
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            fail();
        }
    }

private:
    void flush() {
        write_out(buffer_.get(), static_cast<size_t>(at_ - buffer_.get()));
        at_ = buffer_.get();
    }
    void write_out(const char* data, size_t left) {
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail();
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }
    [[noreturn]] void fail() {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
        throw py::error_already_set();
    }

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    char* at_ = nullptr;
    std::string big_;  // a record longer than the buffer (a very long name)
};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The text of seconds_of_ns(ns), as Python's repr() gives it, at `out` (at most 32 bytes);
// returns where it ends. Mostly the nanoseconds' own digits: from 1e-4 s (below it repr()
// takes the exponent form) to 2^52 ns (52 days; 2^52 is exact as a double, and doubles there
// are less than 1 ns apart), the double nearest to a whole number of nanoseconds is nearer to
// it than to any other decimal of as few digits, so those digits are the shortest that read
// back to it. Elsewhere, repr()'s rule in full.
char* put_seconds(char* out, int64_t ns) {
    constexpr int64_t kFrom = 100000;
    constexpr int64_t kTo = int64_t(1) << 52;
    if (ns < kFrom || ns >= kTo) {
        std::string text;
        append_double(text, seconds_of_ns(ns));
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    char digits[32];
    char* const end = digits + sizeof digits;
    char* p = end;
    auto whole = static_cast<uint64_t>(ns / 1000000000);
    auto fraction = static_cast<uint32_t>(ns % 1000000000);
    if (fraction == 0) {
        *--p = '0';
    } else {
        // Nine digits, two at a time, then the zeros at the end dropped.
        char nine[10];
        nine[0] = static_cast<char>('0' + fraction / 100000000);
        uint32_t rest = fraction % 100000000;
        for (int at = 7; at >= 1; at -= 2) {
            std::memcpy(nine + at, kDigitPairs + 2 * (rest % 100), 2);
            rest /= 100;
        }
        int used = 9;
        while (nine[used - 1] == '0') {
            --used;
        }
        p -= used;
        std::memcpy(p, nine, static_cast<size_t>(used));
    }
    *--p = '.';
    while (whole >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (whole % 100), 2);
        whole /= 100;
    }
    if (whole >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * whole, 2);
    } else {
        *--p = static_cast<char>('0' + whole);
    }
    const auto size = static_cast<size_t>(end - p);
    std::memcpy(out, p, size);
    return out + size;
}

// Appends the opening of an activity's record: "[name,start,end,0$0#" (nid 0 and the shared
// extra dictionary, which is empty).
void put_record_head(FileWriter& file, std::string_view name, int64_t start, int64_t end) {
    char* at = file.room(name.size() + 2 * 32 + 8);
    *at++ = '[';
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = ',';
    at = put_seconds(at, start);
    *at++ = ',';
    at = put_seconds(at, end);
    std::memcpy(at, ",0$0#", 5);
    file.advance(at + 5);
}

}  // namespace

void Recording::write_tree_text(const std::string& path) {
    if (!pending_) {
        throw std::runtime_error(
            "no recorded calls wait to be written: they go into the tree when recording stops, "
            "unless the recorder is made with build=False, and only until build()");
    }
    Tree& tree = *tree_;
    if (!tree.root || tree.stk.size() != 1 || tree.stk.front() != tree.root ||
        tree.root->has_children()) {
        throw std::runtime_error(
            "write_tree_text needs a tree that holds nothing but its root: it writes the text "
            "that tree would have with the recorded calls in it");
    }
    // The tree's own fields and its root, as serialize_tree_ writes them with the count and
    // depth the build would leave; the recorded activities go inside the root's record.
    const int32_t count = tree.count;
    const uint32_t depth = tree.depth;
    tree.count =
        static_cast<int32_t>(static_cast<uint32_t>(count) + static_cast<uint32_t>(discovered_));
    tree.depth = depth_;
    py::object text;
    try {
        text = py::module_::import("_vorel").attr("serialize_tree_")(tree_);
    } catch (...) {
        tree.count = count;
        tree.depth = depth;
        throw;
    }
    tree.count = count;
    tree.depth = depth;
    Py_ssize_t size = 0;
    const char* head = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (head == nullptr) {
        throw py::error_already_set();
    }
    if (size == 0 || head[size - 1] != ']') {
        throw std::runtime_error("unexpected tree text of the root");
    }

    FileWriter file(path);
    file.append(std::string_view(head, static_cast<size_t>(size - 1)));
    for (const auto& log : logs_) {
        if (log->events == 0 || (options_.all_threads && !log->label_kept)) {
            continue;
        }
        if (options_.all_threads) {
            put_record_head(file, log->label, started_.ns + log->attached_rel,
                            started_.ns + log->end_rel);
        }
        std::vector<uint64_t*> opened;
        bool open_next = false;
        int64_t pending_time = 0;
        size_t calls = 0;
        log->for_each_word([&](uint64_t* word) {
            if (open_next) {
                open_next = false;
                opened.push_back(word);
                const size_t call = calls++;
                if (*word & kStaysBit) {
                    const uint32_t id = name_of(*word);
                    const int64_t end = end_of(*log, *word, call, pending_time);
                    put_record_head(file, g_names[id], started_.ns + pending_time,
                                    started_.ns + end);
                }
                return;
            }
            if (*word & 1u) {
                open_next = true;
                pending_time = static_cast<int64_t>(*word >> 1);
            } else if (!opened.empty()) {
                if (*opened.back() & kStaysBit) {
                    file.append("]");
                }
                opened.pop_back();
            }
        });
        for (; !opened.empty(); opened.pop_back()) {
            if (*opened.back() & kStaysBit) {
                file.append("]");
            }
        }
        if (options_.all_threads) {
            file.append("]");
        }
    }
    file.append("]\n");
    file.close();
}

}  // namespace vorel::tracer
