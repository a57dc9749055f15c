// Writing the analysed logs straight out as tree text, without building the tree.
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "serial/numbers.hpp"
#include "tracer/record/analyse.hpp"
#include "tracer/record/names.hpp"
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
