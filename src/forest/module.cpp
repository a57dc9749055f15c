// vorel._forest: the native part of forest files (see python/vorel/forest.py).
#include <pybind11/pybind11.h>

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_api.hpp"
#include "forest/checksum.hpp"
#include "forest/names.hpp"
#include "module/entry.hpp"
#include "util/codec.hpp"
#include "util/utf8.hpp"

namespace py = pybind11;
using vorel::CoreApi;
using vorel::Tree;
using vorel::forest::crc32c;

namespace {

std::string_view bytes_view(const py::bytes& data) {
    return std::string_view(PyBytes_AS_STRING(data.ptr()),
                            static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
}

std::string_view utf8_view(const py::str& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string_view(data, static_cast<size_t>(size));
}

std::string hex8(uint32_t value) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", value);
    return std::string(digits, 8);
}

constexpr size_t kMaxHeader = 128;

// A decimal length of at most 15 digits, nothing else.
bool parse_length(std::string_view digits, size_t& value) {
    if (digits.empty() || digits.size() > 15) {
        return false;
    }
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

// Eight lower-case hex digits.
bool parse_crc(std::string_view digits, uint32_t& value) {
    if (digits.size() != 8) {
        return false;
    }
    value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

const char* const kNotARecord = "bytes that are not a record";

// What the bytes at a position hold: a whole intact record, the start of one that needs more
// bytes, or bytes that are not an intact record.
struct Parsed {
    enum Status { kRecord, kNeed, kBad } status = kBad;
    size_t size = 0;                   // kRecord: the record's bytes; kNeed: the bytes it needs
    const char* reason = kNotARecord;  // kBad
    bool tree = false;                 // a tree record, else statistics
    bool escaped = false;              // a tree text of form "e"
    std::string_view values[3];        // id, key, tree text; statistics text alone in [0]
};

Parsed need(size_t size) {
    Parsed parsed;
    parsed.status = Parsed::kNeed;
    parsed.size = size;
    return parsed;
}

Parsed bad(const char* reason = kNotARecord) {
    Parsed parsed;
    parsed.reason = reason;
    return parsed;
}

// The record at the start of `rest`. Nothing is read before the header's own checksum matched,
// so a damaged length is never used.
Parsed parse_at(std::string_view rest) {
    if (rest.empty() || rest.front() != '@') {
        return bad();
    }
    const size_t line_end = rest.substr(0, kMaxHeader).find('\n');
    if (line_end == std::string_view::npos) {
        return rest.size() < kMaxHeader ? need(kMaxHeader) : bad();
    }
    // "@K FIELDS... PCRC HCRC": HCRC is the checksum of everything before the space before it.
    const std::string_view line = rest.substr(0, line_end);
    uint32_t header_crc = 0;
    if (line.size() < 12 || line[line.size() - 9] != ' ' ||
        !parse_crc(line.substr(line.size() - 8), header_crc) ||
        crc32c(line.data(), line.size() - 9) != header_crc) {
        return bad();
    }
    std::string_view fields[7];
    size_t count = 0;
    std::string_view scan = line.substr(0, line.size() - 9);
    while (count < 7) {
        const size_t space = scan.find(' ');
        fields[count++] = scan.substr(0, space);
        if (space == std::string_view::npos) {
            break;
        }
        scan.remove_prefix(space + 1);
    }
    Parsed parsed;
    parsed.tree = count == 6 && fields[0] == "@t" && (fields[4] == "p" || fields[4] == "e");
    const bool stats = count == 3 && fields[0] == "@s";
    const size_t parts = parsed.tree ? 3 : 1;
    size_t sizes[3] = {0, 0, 0};
    uint32_t payload_crc = 0;
    if (!(parsed.tree || stats) || !parse_crc(fields[count - 1], payload_crc)) {
        return bad();
    }
    size_t payload_size = parts;
    for (size_t i = 0; i < parts; ++i) {
        if (!parse_length(fields[1 + i], sizes[i])) {
            return bad();
        }
        payload_size += sizes[i];
    }
    const size_t record_size = line_end + 1 + payload_size;
    if (rest.size() < record_size) {
        return need(record_size);
    }
    const std::string_view payload = rest.substr(line_end + 1, payload_size);
    if (crc32c(payload.data(), payload.size()) != payload_crc) {
        return bad("a damaged record (its checksum does not match)");
    }
    size_t at = 0;
    for (size_t i = 0; i < parts; ++i) {
        if (payload[at + sizes[i]] != '\n') {
            return bad();
        }
        parsed.values[i] = payload.substr(at, sizes[i]);
        at += sizes[i] + 1;
    }
    parsed.status = Parsed::kRecord;
    parsed.size = record_size;
    parsed.escaped = parsed.tree && fields[4] == "e";
    return parsed;
}

py::str decode(std::string_view bytes, const char* errors) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// The str of UTF-8 bytes, or None when they are not UTF-8 (no writer makes such a text).
py::object decode_or_none(std::string_view bytes) {
    if (!vorel::is_valid_utf8(bytes)) {
        return py::none();
    }
    return decode(bytes, "strict");
}

// The str of an id or key, lone surrogates included, or None when the bytes are not UTF-8.
py::object decode_id(std::string_view bytes) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(text);
}

// The bytes of a buffer (bytes, bytearray, memoryview), held for as long as this lives: a
// bytearray cannot be resized meanwhile, whatever Python code runs while records are read.
class Bytes {
public:
    Bytes(const py::handle& data, size_t pos) {
        if (PyObject_GetBuffer(data.ptr(), &buffer_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
        view_ = std::string_view(static_cast<const char*>(buffer_.buf),
                                 static_cast<size_t>(buffer_.len));
        if (pos > view_.size()) {
            PyBuffer_Release(&buffer_);
            throw py::index_error("position beyond the data");
        }
    }
    ~Bytes() { PyBuffer_Release(&buffer_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    std::string_view view() const { return view_; }

private:
    Py_buffer buffer_{};
    std::string_view view_;
};

py::object record_tuple(const Parsed& parsed, bool decode_texts) {
    const py::int_ size(parsed.size);
    const char* kind = parsed.tree ? "t" : "s";
    if (!decode_texts) {
        return py::make_tuple(kind, size);
    }
    if (!parsed.tree) {
        return py::make_tuple(kind, size, decode_or_none(parsed.values[0]));
    }
    return py::make_tuple(kind, size, decode_id(parsed.values[0]), decode_id(parsed.values[1]),
                          decode_or_none(parsed.values[2]), parsed.escaped);
}

// The record that begins at `pos` in `data` (see parse_record's docstring).
py::object parse_record(const py::handle& data, size_t pos, bool decode_texts) {
    const Bytes bytes(data, pos);
    const Parsed parsed = parse_at(bytes.view().substr(pos));
    if (parsed.status == Parsed::kNeed) {
        return py::int_(parsed.size);
    }
    if (parsed.status == Parsed::kBad) {
        return py::str(parsed.reason);
    }
    return record_tuple(parsed, decode_texts);
}

constexpr std::string_view kMagic = "vorel forest 1\n";

// Walks the whole intact records that follow one another from `pos` on, a repeated first line
// of the file skipped, calling `each(start, parsed)`; returns the position after the last of
// them. The first thing that is not a whole intact record (the end of data, a record cut by it,
// damage) is left to the caller.
template <class Each>
size_t each_record(std::string_view all, size_t pos, Each&& each) {
    while (pos < all.size()) {
        const std::string_view rest = all.substr(pos);
        if (rest.substr(0, kMagic.size()) == kMagic) {
            pos += kMagic.size();  // the first line of a concatenated file
            continue;
        }
        const Parsed parsed = parse_at(rest);
        if (parsed.status != Parsed::kRecord) {
            break;
        }
        each(pos, parsed);
        pos += parsed.size;
    }
    return pos;
}

py::tuple parse_records(const py::handle& data, size_t pos, bool decode_texts) {
    const Bytes bytes(data, pos);
    py::list records;
    const size_t end = each_record(bytes.view(), pos, [&](size_t start, const Parsed& parsed) {
        records.append(py::make_tuple(start, record_tuple(parsed, decode_texts)));
    });
    return py::make_tuple(std::move(records), end);
}

const CoreApi* g_core = nullptr;

// The messages of the tree text readers, worded by the format after the standard library's
// number conversions, as a user reads them (vorel.errors.plain_reason says the same).
std::string plain_reason(const std::string& message) {
    static const std::pair<const char*, const char*> kReasons[] = {
        {"invalid stoi argument", "not a whole number"},
        {"stoi argument out of range", "a whole number out of range"},
        {"invalid stod argument", "not a number"},
        {"stod argument out of range", "a number beyond the range of a double"},
        {"invalid string position", "the text ends inside the tree's extra record"},
    };
    for (const auto& [said, meant] : kReasons) {
        if (message == said) {
            return meant;
        }
    }
    return message;
}

// Why a tree text does not read back, from the current Python error, which is cleared, if it
// is one of those such a text raises; anything else (MemoryError, KeyboardInterrupt) goes on.
py::str take_read_error() {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_IndexError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError) &&
        !PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        throw py::error_already_set();
    }
    py::error_already_set error;
    const std::string message = plain_reason(py::str(error.value()));
    std::string reason = "a tree text that does not read back";
    if (message.size() <= 80) {  // a long one would drown the report
        reason += " (" + message + ")";
    }
    return py::str(reason);
}

// The Tree of a record's tree text, or the reason why it does not read back.
py::object read_tree(const Parsed& parsed, bool& ok) {
    ok = false;
    const std::string_view text = parsed.values[2];
    if (!vorel::is_valid_utf8(text)) {
        return py::str("a tree text that does not read back (not UTF-8)");
    }
    PyObject* read = g_core->read_tree(text);
    if (read == nullptr) {
        return take_read_error();
    }
    py::object tree = py::reinterpret_steal<py::object>(read);
    if (parsed.escaped) {
        try {
            vorel::forest::unescape_tree(tree.cast<Tree&>());
        } catch (py::error_already_set& error) {
            error.restore();
            return take_read_error();
        }
    }
    ok = true;
    return tree;
}

// Ids and keys repeat from one record to the next: the str of the last one is used again.
// None for bytes that are not UTF-8 (lone surrogates allowed), which no writer makes.
class IdCache {
public:
    py::object get(std::string_view bytes) {
        if (!last_.is_none() && bytes == bytes_) {
            return last_;
        }
        last_ = decode_id(bytes);
        bytes_ = bytes;
        return last_;
    }

private:
    py::object last_ = py::none();
    std::string_view bytes_;
};

const char* const kBadId = "an id or key that is not UTF-8";

// The trees of the whole intact records from `pos` on (see read_trees' docstring).
py::tuple read_trees(const py::handle& data, size_t pos) {
    const Bytes bytes(data, pos);
    py::list entries;
    IdCache ids, keys;
    const size_t end = each_record(bytes.view(), pos, [&](size_t start, const Parsed& parsed) {
        if (!parsed.tree) {
            entries.append(
                py::make_tuple("s", start, parsed.size, decode_or_none(parsed.values[0])));
            return;
        }
        py::object id = ids.get(parsed.values[0]);
        py::object key = keys.get(parsed.values[1]);
        if (id.is_none() || key.is_none()) {
            entries.append(py::make_tuple("t", start, parsed.size, kBadId));
            return;
        }
        bool ok = false;
        py::object tree = read_tree(parsed, ok);
        if (!ok) {
            entries.append(py::make_tuple("t", start, parsed.size, std::move(tree)));
            return;
        }
        entries.append(py::make_tuple(std::move(id), std::move(key), std::move(tree)));
    });
    return py::make_tuple(std::move(entries), end);
}

// The UTF-8 form of an id or key, lone surrogates included; `holder` keeps the bytes alive
// (records written later point into them).
std::string_view id_bytes(py::handle value, const char* what, py::object& holder) {
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string("a forest ") + what + " must be a str, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
    if (PyUnicode_IS_ASCII(value.ptr())) {
        holder = py::reinterpret_borrow<py::object>(value);  // its own bytes are the UTF-8
        return utf8_view(py::reinterpret_borrow<py::str>(value));
    }
    PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
    if (encoded == nullptr) {
        throw py::error_already_set();
    }
    holder = py::reinterpret_steal<py::object>(encoded);
    return bytes_view(py::reinterpret_borrow<py::bytes>(holder));
}

// Writes the pieces to `fd` with one writev, as os.write would: the GIL released meanwhile,
// interrupted calls retried once signal handlers ran, OSError on failure. Only a full disk or a
// signal makes a write short; the rest follows then.
void write_all(int fd, std::vector<iovec>& pieces) {
    iovec* next = pieces.data();
    auto left = static_cast<int>(pieces.size());
    while (left > 0) {
        PyThreadState* const state = PyEval_SaveThread();
        const ssize_t written = writev(fd, next, left);
        const int error = errno;
        PyEval_RestoreThread(state);
        if (written < 0) {
            if (error == EINTR) {
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
                continue;
            }
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        auto done = static_cast<size_t>(written);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

// A tree record in pieces: the header line "@t IDLEN KEYLEN TEXTLEN FORM PCRC HCRC\n" and the
// payload ID "\n" KEY "\n" TEXT "\n", the id and key kept in their str (or bytes) objects.
class TreeRecord {
public:
    TreeRecord(py::handle id, py::handle key, py::handle tree_object) {
        const std::string_view id_view = id_bytes(id, "id", id_holder_);
        const std::string_view key_view = id_bytes(key, "key", key_holder_);
        if (!py::isinstance<Tree>(tree_object)) {
            throw py::type_error(std::string("a forest holds Tree objects, not ") +
                                 Py_TYPE(tree_object.ptr())->tp_name);
        }
        const Tree& tree = tree_object.cast<const Tree&>();
        char form = 'p';
        if (!g_core->write_tree(tree, text_)) {
            // The tree text refuses names it could not read back; the escaped text carries
            // them.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                throw py::error_already_set();
            }
            py::error_already_set refused;
            if (!vorel::forest::needs_escape(tree)) {
                throw refused;
            }
            text_ = vorel::forest::escaped_tree_text(tree);
            form = 'e';
        }
        parts_[0] = id_view;
        parts_[1] = "\n";
        parts_[2] = key_view;
        parts_[3] = "\n";
        parts_[4] = text_;
        parts_[5] = "\n";
        uint32_t payload_crc = 0;
        for (const std::string_view part : parts_) {
            payload_crc = crc32c(part.data(), part.size(), payload_crc);
            size_ += part.size();
        }
        header_ = "@t " + std::to_string(id_view.size()) + ' ' + std::to_string(key_view.size()) +
                  ' ' + std::to_string(text_.size()) + ' ' + form + ' ' + hex8(payload_crc);
        header_ += ' ' + hex8(crc32c(header_.data(), header_.size())) + '\n';
        size_ += header_.size();
    }

    // The record in one bytes object.
    py::bytes bytes() const {
        PyObject* record = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size_));
        if (record == nullptr) {
            throw py::error_already_set();
        }
        char* out = PyBytes_AS_STRING(record);
        std::memcpy(out, header_.data(), header_.size());
        out += header_.size();
        for (const std::string_view part : parts_) {
            std::memcpy(out, part.data(), part.size());
            out += part.size();
        }
        return py::reinterpret_steal<py::bytes>(record);
    }

    // Adds the pieces of the record to `pieces`: they point into this object.
    void add_pieces(std::vector<iovec>& pieces) const {
        pieces.push_back({const_cast<char*>(header_.data()), header_.size()});
        for (const std::string_view part : parts_) {
            pieces.push_back({const_cast<char*>(part.data()), part.size()});
        }
    }

    size_t size() const { return size_; }

private:
    py::object id_holder_, key_holder_;
    std::string text_;
    std::string header_;
    std::string_view parts_[6];
    size_t size_ = 0;
};

// The codec that writing takes by its name: "" (plain), "gzip" or "zstd".
vorel::Codec codec_named(const std::string& name) {
    if (name.empty()) {
        return vorel::Codec::plain;
    }
    if (name == "gzip") {
        return vorel::Codec::gzip;
    }
    if (name == "zstd") {
        return vorel::Codec::zstd;
    }
    throw py::value_error("codec must be '', 'gzip' or 'zstd', not '" + name + "'");
}

// Levels of compressed forest files: records are written once and read many times.
constexpr int kGzipLevel = 6;
constexpr int kZstdLevel = 3;

// Writes the pieces to `fd`, as one compressed piece of `codec` unless it is plain.
void write_pieces(int fd, std::vector<iovec>& pieces, vorel::Codec codec) {
    if (codec == vorel::Codec::plain || pieces.empty()) {
        write_all(fd, pieces);
        return;
    }
    std::string out;
    {
        const auto encoder =
            vorel::make_encoder(codec, codec == vorel::Codec::gzip ? kGzipLevel : kZstdLevel);
        // A native encoder needs no interpreter: other threads run while it works.
        std::optional<py::gil_scoped_release> unlocked;
        if (encoder->native()) {
            unlocked.emplace();
        }
        for (const iovec& piece : pieces) {
            encoder->write(
                std::string_view(static_cast<const char*>(piece.iov_base), piece.iov_len), out);
        }
        encoder->end_piece(out);
    }
    std::vector<iovec> whole{{out.data(), out.size()}};
    write_all(fd, whole);
}

void write_tree_record(int fd, py::handle id, py::handle key, py::handle tree,
                       const std::string& codec_name) {
    const vorel::Codec codec = codec_named(codec_name);
    const TreeRecord record(id, key, tree);
    std::vector<iovec> pieces;
    record.add_pieces(pieces);
    write_pieces(fd, pieces, codec);
}

// Records go out together once they hold this many bytes, or as many pieces as one writev
// takes (seven per record).
constexpr size_t kWriteBatch = size_t{1} << 20;
constexpr size_t kMaxPieces = 1022;

// The tree records of (id, key, tree) triples, in order, in writes of about kWriteBatch bytes
// (each one compressed piece when compressed). Whatever stops it (a triple that cannot be
// written, an iterator that raises) raises once the records before it are written.
void write_tree_records(int fd, const py::iterable& items, const std::string& codec_name) {
    const vorel::Codec codec = codec_named(codec_name);
    std::vector<std::unique_ptr<TreeRecord>> pending;  // the pieces point into them
    std::vector<iovec> pieces;
    size_t bytes = 0;
    // Pieces are written once: after a failed write they are gone too.
    const auto flush = [&] {
        std::vector<std::unique_ptr<TreeRecord>> records = std::move(pending);
        std::vector<iovec> written = std::move(pieces);
        pending.clear();
        pieces.clear();
        bytes = 0;
        write_pieces(fd, written, codec);
    };
    try {
        for (const py::handle item : items) {
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3) {
                throw py::type_error(std::string("extend() takes (id, key, tree) tuples, not ") +
                                     Py_TYPE(item.ptr())->tp_name);
            }
            pending.push_back(std::make_unique<TreeRecord>(PyTuple_GET_ITEM(item.ptr(), 0),
                                                           PyTuple_GET_ITEM(item.ptr(), 1),
                                                           PyTuple_GET_ITEM(item.ptr(), 2)));
            pending.back()->add_pieces(pieces);
            bytes += pending.back()->size();
            if (bytes >= kWriteBatch || pieces.size() + 7 > kMaxPieces) {
                flush();
            }
        }
    } catch (...) {
        flush();
        throw;
    }
    flush();
}

}  // namespace

VOREL_MODULE(_forest, m) {
    m.doc() = "Native helpers of vorel's forest files.";
    // Importing _vorel registers Tree for pybind11.
    py::module_::import("_vorel");
    g_core = static_cast<const CoreApi*>(py::get_shared_data(vorel::kCoreApiKey));
    if (g_core == nullptr) {
        throw py::import_error("vorel._forest needs the _vorel module of the same build");
    }

    m.def(
        "crc32c",
        [](const py::buffer& data, uint32_t value) {
            const py::buffer_info info = data.request();
            if (info.ndim > 1 && info.strides.back() != info.itemsize) {
                throw py::value_error("crc32c needs a contiguous buffer");
            }
            const size_t size = static_cast<size_t>(info.size) * static_cast<size_t>(info.itemsize);
            // Other threads may run meanwhile over big buffers; the buffer stays exported.
            std::optional<py::gil_scoped_release> unlocked;
            if (size >= (1u << 16)) {
                unlocked.emplace();
            }
            return crc32c(info.ptr, size, value);
        },
        py::arg("data"), py::arg("value") = 0,
        "CRC-32C of the bytes, continuing from value (the checksum of the bytes before them)");
    m.def("parse_record", &parse_record, py::arg("data"), py::arg("pos"), py::arg("decode"),
          R"doc(The forest file record that begins at data[pos:].

Returns ("t", size, id, key, tree_text, escaped) for a tree record and ("s", size, text)
for a statistics record, where size counts the record's bytes; without decode, only the kind
and size. An id, key, tree text or statistics text that is not UTF-8 is None. Returns an int,
the number of bytes from pos that the record needs, when data ends before it does, and a str,
the reason, when the bytes are not an intact record.)doc");
    m.def("parse_records", &parse_records, py::arg("data"), py::arg("pos"), py::arg("decode"),
          "(records, end): (start, parse_record(data, start, decode)) for each whole intact "
          "record from pos on, a repeated first line of the file skipped, and the position "
          "after the last of them");
    m.def(
        "read_trees", &read_trees, py::arg("data"), py::arg("pos"),
        R"doc((entries, end): the whole intact records from pos on, read, and the position after them.

An entry is (id, key, tree) for a tree record that reads back (escapes undone),
("t", start, size, reason) for one that does not, reason saying why, and
("s", start, size, text) for a statistics record, text None when it is not UTF-8. A repeated
first line of the file is skipped.)doc");
    m.def(
        "tree_record",
        [](py::handle id, py::handle key, py::handle tree) {
            return TreeRecord(id, key, tree).bytes();
        },
        py::arg("id"), py::arg("key"), py::arg("tree"),
        "the bytes of the tree record of forest[id][key] = tree: header line, id, key and "
        "tree text (escaped when its names need it)");
    m.def("write_tree_record", &write_tree_record, py::arg("fd"), py::arg("id"), py::arg("key"),
          py::arg("tree"), py::arg("codec") = "",
          "write tree_record(id, key, tree) to the file descriptor fd with one system call "
          "(more only when the write comes out short), as os.write would; with codec 'gzip' or "
          "'zstd', as one compressed piece (a gzip member, a zstd frame)");
    m.def("write_tree_records", &write_tree_records, py::arg("fd"), py::arg("items"),
          py::arg("codec") = "",
          "write tree_record(id, key, tree) of each (id, key, tree) tuple of items to the file "
          "descriptor fd, in order, about a megabyte per system call (with codec 'gzip' or "
          "'zstd', each write one compressed piece); a tuple that cannot be written raises once "
          "the records before it are written");
    m.def(
        "codec_is_native",
        [](const std::string& codec) { return vorel::codec_is_native(codec_named(codec)); },
        py::arg("codec"),
        "whether compression with codec ('gzip' or 'zstd') runs through the library's functions "
        "found in the process, rather than through the Python modules");
    m.def(
        "needs_escape", [](const Tree& tree) { return vorel::forest::needs_escape(tree); },
        py::arg("tree"),
        "whether the tid, tag or a node name of the tree holds a character its tree text cannot "
        "carry");
    m.def(
        "escaped_tree_text",
        [](const Tree& tree) {
            const std::string text = vorel::forest::escaped_tree_text(tree);
            PyObject* result =
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
            if (result == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::str>(result);
        },
        py::arg("tree"),
        "the tree text of the tree with '%', ',', '[', ']', '$' and '^' in its tid, tag and "
        "node names written as '%' and two hex digits");
    m.def(
        "unescape_tree", [](Tree& tree) { vorel::forest::unescape_tree(tree); }, py::arg("tree"),
        "undo the escapes of escaped_tree_text in a tree read from such a text, in place");
}
