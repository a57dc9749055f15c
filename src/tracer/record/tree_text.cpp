// Writing the analysed logs straight out as tree text, without building the tree.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "serial/tree_writer.hpp"
#include "tracer/record/analyse.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/stream.hpp"
#include "tracer/record/thread_log.hpp"
#include "util/codec.hpp"
#include "util/output_file.hpp"

namespace vorel::tracer {

namespace {

// Writes a file in large pieces, from a buffer the caller fills in place, by the rule of
// util/output_file.hpp (a regular file is replaced only once complete); errors as OSError naming
// the file. Signals are looked at between pieces: an exception from a handler (Ctrl-C) stops
// the writing and leaves the old file as it was.
class FileWriter {
public:
    static constexpr size_t kPiece = size_t(1) << 18;

    explicit FileWriter(const std::string& path) : buffer_(new char[kPiece]) {
        try {
            file_.emplace(path);
        } catch (const OutputError& error) {
            fail(error);
        }
        at_ = buffer_.get();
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
    // Copies `size` bytes of the file `from` at `offset` after what is written so far, in the
    // kernel (copy_file_range); false, with nothing of them written, when the system cannot.
    bool copy_from(int from, uint64_t offset, size_t size) {
        flush();
        auto at = static_cast<loff_t>(offset);
        size_t left = size;
        while (left > 0) {
            const ssize_t done = ::copy_file_range(from, &at, file_->fd(), nullptr, left, 0);
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                if (left == size && (done == 0 || errno == EXDEV || errno == ENOSYS ||
                                     errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)) {
                    return false;
                }
                fail(OutputError(done == 0 ? EIO : errno, file_->path()));
            }
            left -= static_cast<size_t>(done);
        }
        return true;
    }
    void close() {
        flush();
        try {
            file_->commit();
        } catch (const OutputError& error) {
            fail(error);
        }
    }

private:
    void flush() {
        write_out(buffer_.get(), static_cast<size_t>(at_ - buffer_.get()));
        at_ = buffer_.get();
    }
    void write_out(const char* data, size_t size) {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        try {
            file_->write(data, size);
        } catch (const OutputError& error) {
            fail(error);
        }
    }
    [[noreturn]] static void fail(const OutputError& error) {
        errno = error.error();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, error.path().c_str());
        throw py::error_already_set();
    }

    std::optional<OutputFile> file_;
    std::unique_ptr<char[]> buffer_;
    char* at_ = nullptr;
    std::string big_;  // a record longer than the buffer (a very long name)
};

// Levels of a compressed recording: the fastest, since the text is written while the program
// runs (or, unstreamed, while the user waits); its numbers repeat enough for those to pack it
// to a few bytes per call all the same.
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;

// The text of a recording on its way to the file: plain, or compressed when the file's name asks
// for it. Errors as OSError naming the file.
class TextOut {
public:
    explicit TextOut(const std::string& path) : path_(path), file_(path) {
        const Codec codec = codec_for_name(path);
        if (codec != Codec::plain) {
            try {
                encoder_ = make_encoder(codec, codec == Codec::gzip ? kGzipLevel : kZstdLevel);
            } catch (const std::exception& error) {
                fail(error);
            }
        }
    }

    void write(std::string_view chunk) {
        if (!encoder_) {
            file_.append(chunk);
            return;
        }
        try {
            encoder_->write(chunk, packed_);
        } catch (const std::exception& error) {
            fail(error);
        }
        file_.append(packed_);
        packed_.clear();
    }

    void close() {
        if (encoder_) {
            try {
                encoder_->end_piece(packed_);
            } catch (const std::exception& error) {
                fail(error);
            }
            file_.append(packed_);
            packed_.clear();
        }
        file_.close();
    }

private:
    [[noreturn]] void fail(const std::exception& error) {
        PyErr_Format(PyExc_OSError, "cannot compress %s: %s", path_.c_str(), error.what());
        throw py::error_already_set();
    }

    std::string path_;
    FileWriter file_;
    std::unique_ptr<Encoder> encoder_;
    std::string packed_;
};

}  // namespace

// The tree text of the tree with the recorded calls in it, up to the root's insides: the tree's
// own fields and its root, as serialize_tree_ writes them with the count and depth the build
// would leave, without the root's "]". The tree must hold nothing but its root.
py::object Recording::text_head() {
    Tree& tree = *tree_;
    if (!tree.root || tree.stk.size() != 1 || tree.stk.front() != tree.root ||
        tree.root->has_children()) {
        throw std::runtime_error(
            "write_tree_text needs a tree that holds nothing but its root: it writes the text "
            "that tree would have with the recorded calls in it");
    }
    const int32_t count = tree.count;
    const uint32_t depth = tree.depth;
    tree.count =
        static_cast<int32_t>(static_cast<uint32_t>(count) + static_cast<uint32_t>(discovered_));
    tree.depth = std::max(depth, depth_);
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
    return py::reinterpret_steal<py::object>(
        PyUnicode_FromStringAndSize(head, static_cast<Py_ssize_t>(size - 1)));
}

void Recording::write_tree_text(const std::string& path) {
    if (!pending_) {
        throw std::runtime_error(
            "no recorded calls wait to be written: they go into the tree when recording stops, "
            "unless the recorder is made with build=False, and only until build()");
    }
    const py::object text_object = text_head();
    Py_ssize_t size = 0;
    const char* head = PyUnicode_AsUTF8AndSize(text_object.ptr(), &size);
    if (head == nullptr) {
        throw py::error_already_set();
    }
    if (stream_) {
        write_streamed(path, std::string_view(head, static_cast<size_t>(size)));
        return;
    }

    TextOut file(path);
    TreeWriter text([&](std::string_view chunk) { file.write(chunk); });
    text.put(std::string_view(head, static_cast<size_t>(size)));
    for (const auto& log : logs_) {
        if (log->events == 0 || (options_.all_threads && !log->label_kept)) {
            continue;
        }
        if (options_.all_threads) {
            // Every recorded activity has nid 0 and the shared extra dictionary, which is empty.
            text.open_ns(log->label, started_.ns + log->attached_rel, started_.ns + log->end_rel,
                         0);
            text.no_extra();
        }
        std::vector<uint64_t*> opened;
        bool open_next = false;
        int64_t pending_time = 0;
        size_t calls = 0;
        log->for_each_kept([&](uint64_t* word) {
            if (open_next) {
                open_next = false;
                opened.push_back(word);
                const size_t call = calls++;
                if (*word & kStaysBit) {
                    const uint32_t id = name_of(*word);
                    const int64_t end = end_of(log->long_ends, *word, call, pending_time);
                    text.open_ns(g_names[id], started_.ns + pending_time, started_.ns + end, 0);
                    text.no_extra();
                }
                return;
            }
            if (*word & 1u) {
                open_next = true;
                pending_time = static_cast<int64_t>(*word >> 1);
            } else if (!opened.empty()) {
                if (*opened.back() & kStaysBit) {
                    text.close();
                }
                opened.pop_back();
            }
        });
        for (; !opened.empty(); opened.pop_back()) {
            if (*opened.back() & kStaysBit) {
                text.close();
            }
        }
        if (options_.all_threads) {
            text.close();
        }
    }
    text.put("]\n");
    text.flush();
    file.close();
}

void Recording::write_streamed(const std::string& path, std::string_view head) {
    Journal& journal = stream_->journal;
    if (write_failure_ != 0) {
        journal.remove();
        pending_ = false;
        errno = write_failure_;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    if (codec_for_name(path) != journal.codec()) {
        throw py::value_error(
            "a streamed recording is written compressed as its journal is: name the file as "
            "when recording started");
    }
    FileWriter file(path);
    try {
        journal.assemble([&](std::string_view bytes) { file.append(bytes); }, head, path,
                         [&](int from, uint64_t offset, size_t size) {
                             return file.copy_from(from, offset, size);
                         });
    } catch (const JournalError& error) {
        raise_journal_error(error);
    }
    file.close();
    journal.remove();
    pending_ = false;
}

}  // namespace vorel::tracer
