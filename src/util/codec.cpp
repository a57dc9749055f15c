#include "util/codec.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vorel {

namespace {

// ---------------------------------------------------------------------------------------------
// The libraries' functions, as their stable interfaces define them.

// zlib's stream state (zlib.h, the same on every platform of one word size since 1.0).
struct ZStream {
    const unsigned char* next_in;
    unsigned avail_in;
    unsigned long total_in;
    unsigned char* next_out;
    unsigned avail_out;
    unsigned long total_out;
    const char* msg;
    void* state;
    void* zalloc;
    void* zfree;
    void* opaque;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};

constexpr int kZOk = 0;
constexpr int kZStreamEnd = 1;
constexpr int kZBufError = -5;
constexpr int kZNoFlush = 0;
constexpr int kZFinish = 4;
constexpr int kZDeflated = 8;
constexpr int kGzipWindow = 15 + 16;  // the largest window, with the gzip wrapper

struct ZlibFunctions {
    const char* (*version)();
    int (*init)(ZStream*, int level, int method, int window, int mem_level, int strategy,
                const char* version, int stream_size);
    int (*deflate)(ZStream*, int flush);
    int (*reset)(ZStream*);
    int (*end)(ZStream*);
};

struct ZstdInBuffer {
    const void* src;
    size_t size;
    size_t pos;
};
struct ZstdOutBuffer {
    void* dst;
    size_t size;
    size_t pos;
};

constexpr int kZstdLevel = 100;     // ZSTD_c_compressionLevel
constexpr int kZstdChecksum = 201;  // ZSTD_c_checksumFlag
constexpr int kZstdContinue = 0;    // ZSTD_e_continue
constexpr int kZstdEnd = 2;         // ZSTD_e_end
// ZSTD_compressStream2 and its parameters are stable from 1.4.0 on.
constexpr unsigned kZstdOldest = 10400;

struct ZstdFunctions {
    unsigned (*version)();
    void* (*create)();
    size_t (*free)(void*);
    size_t (*set_parameter)(void*, int, int);
    size_t (*compress)(void*, ZstdOutBuffer*, ZstdInBuffer*, int);
    unsigned (*is_error)(size_t);
    const char* (*error_name)(size_t);
    size_t (*out_size)();
};

// Found once, with the GIL held; read-only afterwards.
bool g_looked = false;
ZlibFunctions g_zlib{};
ZstdFunctions g_zstd{};
bool g_have_zlib = false;
bool g_have_zstd = false;

// The handle of the shared object of the module `name` once imported, or null. The module
// stays imported (sys.modules holds it), so its object stays loaded.
void* module_object(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (module == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    void* handle = nullptr;
    PyObject* file = PyObject_GetAttrString(module, "__file__");
    if (file != nullptr && PyUnicode_Check(file)) {
        if (const char* path = PyUnicode_AsUTF8(file)) {
            handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
        }
    } else {
        // Built into the interpreter: its symbols are the process's own.
        handle = RTLD_DEFAULT;
    }
    PyErr_Clear();
    Py_XDECREF(file);
    Py_DECREF(module);
    return handle;
}

template <typename F>
bool find(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    return function != nullptr;
}

void look_up_libraries() {
    if (g_looked) {
        return;
    }
    g_looked = true;
    if (void* handle = module_object("zlib")) {
        ZlibFunctions z{};
        if (find(handle, "zlibVersion", z.version) && find(handle, "deflateInit2_", z.init) &&
            find(handle, "deflate", z.deflate) && find(handle, "deflateReset", z.reset) &&
            find(handle, "deflateEnd", z.end)) {
            const char* version = z.version();
            // The layout above is that of zlib 1.x, which the version's first digit tells.
            g_have_zlib = version != nullptr && version[0] == '1';
            g_zlib = z;
        }
    }
    void* handle = module_object("_zstd");
    if (handle == nullptr) {
        handle = module_object("backports.zstd._zstd");
    }
    if (handle != nullptr) {
        ZstdFunctions z{};
        if (find(handle, "ZSTD_versionNumber", z.version) &&
            find(handle, "ZSTD_createCCtx", z.create) && find(handle, "ZSTD_freeCCtx", z.free) &&
            find(handle, "ZSTD_CCtx_setParameter", z.set_parameter) &&
            find(handle, "ZSTD_compressStream2", z.compress) &&
            find(handle, "ZSTD_isError", z.is_error) &&
            find(handle, "ZSTD_getErrorName", z.error_name) &&
            find(handle, "ZSTD_CStreamOutSize", z.out_size)) {
            g_have_zstd = z.version() >= kZstdOldest;
            g_zstd = z;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Native encoders

class GzipEncoder final : public Encoder {
public:
    explicit GzipEncoder(int level) {
        const int status = g_zlib.init(&stream_, level, kZDeflated, kGzipWindow, 8, 0,
                                       g_zlib.version(), static_cast<int>(sizeof(ZStream)));
        if (status != kZOk) {
            throw std::runtime_error("zlib refused to start a gzip stream");
        }
    }
    ~GzipEncoder() override { g_zlib.end(&stream_); }

    void write(std::string_view data, std::string& out) override {
        while (!data.empty()) {
            // zlib counts input in 32-bit units.
            const size_t piece = std::min<size_t>(data.size(), size_t(1) << 30);
            stream_.next_in = reinterpret_cast<const unsigned char*>(data.data());
            stream_.avail_in = static_cast<unsigned>(piece);
            while (stream_.avail_in > 0) {
                run(out, kZNoFlush);
            }
            data.remove_prefix(piece);
        }
    }

    void end_piece(std::string& out) override {
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        while (run(out, kZFinish) != kZStreamEnd) {
        }
        g_zlib.reset(&stream_);
    }

    bool native() const override { return true; }

private:
    int run(std::string& out, int flush) {
        const size_t before = out.size();
        const size_t room = size_t(1) << 16;
        out.resize(before + room);
        stream_.next_out = reinterpret_cast<unsigned char*>(&out[before]);
        stream_.avail_out = static_cast<unsigned>(room);
        const int status = g_zlib.deflate(&stream_, flush);
        out.resize(before + room - stream_.avail_out);
        if (status != kZOk && status != kZStreamEnd && status != kZBufError) {
            throw std::runtime_error(stream_.msg != nullptr ? stream_.msg : "gzip stream error");
        }
        return status;
    }

    ZStream stream_{};
};

class ZstdEncoder final : public Encoder {
public:
    explicit ZstdEncoder(int level) : context_(g_zstd.create()) {
        if (context_ == nullptr) {
            throw std::bad_alloc();
        }
        check(g_zstd.set_parameter(context_, kZstdLevel, level));
        check(g_zstd.set_parameter(context_, kZstdChecksum, 1));
    }
    ~ZstdEncoder() override { g_zstd.free(context_); }

    void write(std::string_view data, std::string& out) override {
        ZstdInBuffer in{data.data(), data.size(), 0};
        while (in.pos < in.size) {
            run(out, &in, kZstdContinue);
        }
    }

    void end_piece(std::string& out) override {
        ZstdInBuffer in{nullptr, 0, 0};
        while (run(out, &in, kZstdEnd) != 0) {
        }
    }

    bool native() const override { return true; }

private:
    size_t run(std::string& out, ZstdInBuffer* in, int op) {
        const size_t before = out.size();
        const size_t room = g_zstd.out_size();
        out.resize(before + room);
        ZstdOutBuffer buffer{&out[before], room, 0};
        const size_t left = g_zstd.compress(context_, &buffer, in, op);
        out.resize(before + buffer.pos);
        return check(left);
    }

    size_t check(size_t code) const {
        if (g_zstd.is_error(code)) {
            throw std::runtime_error(std::string("zstd: ") + g_zstd.error_name(code));
        }
        return code;
    }

    void* context_;
};

// ---------------------------------------------------------------------------------------------
// Encoders through the Python API, where the libraries' functions cannot be reached.

// The GIL for the life of the object, from any thread.
class Gil {
public:
    Gil() : state_(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// The current Python error as a C++ one (the writer may run where no Python error can go).
[[noreturn]] void throw_python_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::string message = "compression failed";
    if (value != nullptr) {
        if (PyObject* text = PyObject_Str(value)) {
            if (const char* utf8 = PyUnicode_AsUTF8(text)) {
                message = utf8;
            }
            Py_DECREF(text);
        }
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    throw std::runtime_error(message);
}

PyObject* checked(PyObject* object) {
    if (object == nullptr) {
        throw_python_error();
    }
    return object;
}

void append_bytes(PyObject* bytes, std::string& out) {
    if (!PyBytes_Check(bytes)) {
        Py_DECREF(bytes);
        throw std::runtime_error("a compressor gave no bytes");
    }
    out.append(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
}

class PythonEncoder final : public Encoder {
public:
    PythonEncoder(Codec codec, int level) : codec_(codec), level_(level) { compressor_ = make(); }
    ~PythonEncoder() override {
        Gil gil;
        Py_XDECREF(compressor_);
    }

    void write(std::string_view data, std::string& out) override {
        Gil gil;
        PyObject* view = checked(PyMemoryView_FromMemory(
            const_cast<char*>(data.data()), static_cast<Py_ssize_t>(data.size()), PyBUF_READ));
        PyObject* result = PyObject_CallMethod(compressor_, "compress", "O", view);
        Py_DECREF(view);
        append_bytes(checked(result), out);
    }

    void end_piece(std::string& out) override {
        Gil gil;
        // zlib's flush finishes the member, zstd's the frame.
        append_bytes(checked(PyObject_CallMethod(compressor_, "flush", nullptr)), out);
        if (codec_ == Codec::gzip) {
            // A finished compressobj takes no more data: the next member gets a new one.
            PyObject* next = make();
            Py_DECREF(compressor_);
            compressor_ = next;
        }
    }

    bool native() const override { return false; }

private:
    PyObject* make() {
        Gil gil;
        if (codec_ == Codec::gzip) {
            PyObject* zlib = checked(PyImport_ImportModule("zlib"));
            PyObject* made =
                PyObject_CallMethod(zlib, "compressobj", "iii", level_, kZDeflated, kGzipWindow);
            Py_DECREF(zlib);
            return checked(made);
        }
        PyObject* module = PyImport_ImportModule("compression.zstd");
        if (module == nullptr) {
            PyErr_Clear();
            module = PyImport_ImportModule("backports.zstd");
        }
        if (module == nullptr) {
            PyErr_Clear();
            throw std::runtime_error(
                "zstd output needs the package backports.zstd (pip install backports.zstd)");
        }
        PyObject* made = PyObject_CallMethod(module, "ZstdCompressor", "i", level_);
        Py_DECREF(module);
        return checked(made);
    }

    Codec codec_;
    int level_;
    PyObject* compressor_ = nullptr;
};

}  // namespace

Codec codec_for_name(std::string_view path) {
    auto ends_with = [&](std::string_view suffix) {
        return path.size() >= suffix.size() &&
               path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with(".gz")) {
        return Codec::gzip;
    }
    if (ends_with(".zst")) {
        return Codec::zstd;
    }
    return Codec::plain;
}

bool codec_is_native(Codec codec) {
    look_up_libraries();
    return codec == Codec::gzip ? g_have_zlib : codec == Codec::zstd ? g_have_zstd : true;
}

std::unique_ptr<Encoder> make_encoder(Codec codec, int level) {
    if (codec == Codec::plain) {
        throw std::invalid_argument("plain output has no encoder");
    }
    look_up_libraries();
    if (codec == Codec::gzip && g_have_zlib) {
        return std::make_unique<GzipEncoder>(level);
    }
    if (codec == Codec::zstd && g_have_zstd) {
        return std::make_unique<ZstdEncoder>(level);
    }
    return std::make_unique<PythonEncoder>(codec, level);
}

}  // namespace vorel
