// vorel._forest: the native part of forest files (see python/vorel/forest.py).
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "forest/checksum.hpp"
#include "forest/names.hpp"

namespace py = pybind11;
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

// "@t IDLEN KEYLEN TEXTLEN FORM PCRC HCRC\n" and the payload ID "\n" KEY "\n" TEXT "\n", made
// in one buffer: the tree text is copied once, from the str's own UTF-8 form.
py::bytes tree_record(const py::bytes& id, const py::bytes& key, const py::str& text,
                      const py::bytes& form) {
    const std::string_view parts[] = {bytes_view(id),  "\n", bytes_view(key), "\n",
                                      utf8_view(text), "\n"};
    uint32_t payload_crc = 0;
    size_t payload_size = 0;
    for (const std::string_view part : parts) {
        payload_crc = crc32c(part.data(), part.size(), payload_crc);
        payload_size += part.size();
    }
    std::string header = "@t " + std::to_string(parts[0].size()) + ' ' +
                         std::to_string(parts[2].size()) + ' ' + std::to_string(parts[4].size()) +
                         ' ' + std::string(bytes_view(form)) + ' ' + hex8(payload_crc);
    header += ' ' + hex8(crc32c(header.data(), header.size())) + '\n';

    PyObject* record =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.size() + payload_size));
    if (record == nullptr) {
        throw py::error_already_set();
    }
    char* out = PyBytes_AS_STRING(record);
    std::memcpy(out, header.data(), header.size());
    out += header.size();
    for (const std::string_view part : parts) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    }
    return py::reinterpret_steal<py::bytes>(record);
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

py::str decode(std::string_view bytes, const char* errors) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

const char* const kNotARecord = "bytes that are not a record";

// The record that begins at `pos` in `data` (see parse_record's docstring).
py::object parse_record(const py::bytes& data, size_t pos, bool decode_texts) {
    const std::string_view all = bytes_view(data);
    if (pos > all.size()) {
        throw py::index_error("position beyond the data");
    }
    const std::string_view rest = all.substr(pos);
    if (rest.empty() || rest.front() != '@') {
        return py::str(kNotARecord);
    }
    const size_t line_end = rest.substr(0, kMaxHeader).find('\n');
    if (line_end == std::string_view::npos) {
        if (rest.size() < kMaxHeader) {
            return py::int_(kMaxHeader);
        }
        return py::str(kNotARecord);
    }
    // "@K FIELDS... PCRC HCRC": HCRC is the checksum of everything before the space before it.
    const std::string_view line = rest.substr(0, line_end);
    uint32_t header_crc = 0;
    if (line.size() < 12 || line[line.size() - 9] != ' ' ||
        !parse_crc(line.substr(line.size() - 8), header_crc) ||
        crc32c(line.data(), line.size() - 9) != header_crc) {
        return py::str(kNotARecord);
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
    const bool tree = count == 6 && fields[0] == "@t" && (fields[4] == "p" || fields[4] == "e");
    const bool stats = count == 3 && fields[0] == "@s";
    const size_t parts = tree ? 3 : 1;
    size_t sizes[3] = {0, 0, 0};
    uint32_t payload_crc = 0;
    if (!(tree || stats) || !parse_crc(fields[count - 1], payload_crc)) {
        return py::str(kNotARecord);
    }
    size_t payload_size = parts;
    for (size_t i = 0; i < parts; ++i) {
        if (!parse_length(fields[1 + i], sizes[i])) {
            return py::str(kNotARecord);
        }
        payload_size += sizes[i];
    }
    const size_t record_size = line_end + 1 + payload_size;
    if (rest.size() < record_size) {
        return py::int_(record_size);
    }
    const std::string_view payload = rest.substr(line_end + 1, payload_size);
    if (crc32c(payload.data(), payload.size()) != payload_crc) {
        return py::str("a damaged record (its checksum does not match)");
    }
    std::string_view values[3];
    size_t at = 0;
    for (size_t i = 0; i < parts; ++i) {
        if (payload[at + sizes[i]] != '\n') {
            return py::str(kNotARecord);
        }
        values[i] = payload.substr(at, sizes[i]);
        at += sizes[i] + 1;
    }
    const py::int_ size(record_size);
    if (!decode_texts) {
        return py::make_tuple(tree ? "t" : "s", size);
    }
    if (stats) {
        return py::make_tuple("s", size, decode(values[0], "strict"));
    }
    // A tree text that is not UTF-8 (no writer makes one) comes back as None.
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        values[2].data(), static_cast<Py_ssize_t>(values[2].size()), "strict"));
    if (!text) {
        PyErr_Clear();
        text = py::none();
    }
    return py::make_tuple("t", size, decode(values[0], "surrogatepass"),
                          decode(values[1], "surrogatepass"), text, fields[4] == "e");
}

constexpr std::string_view kMagic = "vorel forest 1\n";

// The intact records that follow one another from `pos` on, as (start, parse_record's tuple),
// and the position after the last of them: the first thing that is not a whole intact record
// (the end of data, a record cut by it, damage) is left to the caller.
py::tuple parse_records(const py::bytes& data, size_t pos, bool decode_texts) {
    const std::string_view all = bytes_view(data);
    py::list records;
    while (pos < all.size()) {
        if (all.substr(pos, kMagic.size()) == kMagic) {
            pos += kMagic.size();  // the first line of a concatenated file
            continue;
        }
        py::object parsed = parse_record(data, pos, decode_texts);
        if (!py::isinstance<py::tuple>(parsed)) {
            break;
        }
        const size_t size = parsed.cast<py::tuple>()[1].cast<size_t>();
        records.append(py::make_tuple(pos, std::move(parsed)));
        pos += size;
    }
    return py::make_tuple(std::move(records), pos);
}

}  // namespace

PYBIND11_MODULE(_forest, m) {
    m.doc() = "Native helpers of vorel's forest files.";
    // Importing _vorel registers Tree for pybind11.
    py::module_::import("_vorel");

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
and size. A tree text that is not UTF-8 is None; statistics that are not raise
UnicodeDecodeError. Returns an int, the number of bytes from pos that the record needs, when
data ends before it does, and a str, the reason, when the bytes are not an intact record.)doc");
    m.def("parse_records", &parse_records, py::arg("data"), py::arg("pos"), py::arg("decode"),
          "(records, end): (start, parse_record(data, start, decode)) for each whole intact "
          "record from pos on, a repeated first line of the file skipped, and the position "
          "after the last of them");
    m.def("tree_record", &tree_record, py::arg("id"), py::arg("key"), py::arg("text"),
          py::arg("form"),
          "the bytes of a tree record of a forest file: header line, id, key and tree text");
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
