// Module functions of the views area: the text scrambler, virtual nodes, temporary objects and
// consolidation.
#include "module/bindings.hpp"

#include <memory>

#include "core/tree.hpp"
#include "views/nemo.hpp"
#include "views/virtual.hpp"

namespace vorel {

namespace {

// The bytes of a str (its UTF-8) or of any bytes-like object; anything else is a TypeError.
class InputBytes {
public:
    explicit InputBytes(const py::object& text) {
        if (PyUnicode_Check(text.ptr())) {
            bytes_ = utf8_view(py::reinterpret_borrow<py::str>(text));
            return;
        }
        if (!PyObject_CheckBuffer(text.ptr())) {
            throw py::type_error(std::string("nemo_transform() argument must be str or a "
                                             "bytes-like object, not '") +
                                 Py_TYPE(text.ptr())->tp_name + "'");
        }
        if (PyObject_GetBuffer(text.ptr(), &view_, PyBUF_FULL_RO) != 0) {
            throw py::error_already_set();
        }
        held_ = true;
        if (PyBuffer_IsContiguous(&view_, 'C')) {
            bytes_ = std::string_view(static_cast<const char*>(view_.buf),
                                      static_cast<size_t>(view_.len));
        } else {
            copy_.resize(static_cast<size_t>(view_.len));
            if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0) {
                throw py::error_already_set();
            }
            bytes_ = copy_;
        }
    }
    ~InputBytes() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    std::string_view bytes() const { return bytes_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    std::string copy_;
    std::string_view bytes_;
};

// The scrambled text is built straight into the str's code points, sized exactly.
py::str nemo_transform(const py::object& text) {
    const InputBytes input(text);
    std::string rotated = nemo_rotated(input.bytes());
    const NemoCount count = nemo_count(rotated);
    if (!count.substituted) {
        return py::str(rotated.data(), rotated.size());
    }
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(count.code_points), count.max_code);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    static_assert(sizeof(Py_UCS4) == sizeof(uint32_t));
    nemo_write(rotated, reinterpret_cast<uint32_t*>(PyUnicode_4BYTE_DATA(result)));
    return py::reinterpret_steal<py::str>(result);
}

// The text with every emoji of the table put back: read straight from the str's code points,
// or, when it holds other non-ASCII characters, from its UTF-8 bytes.
std::string restore_keys(const py::str& text) {
    PyObject* str = text.ptr();
    const size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
    std::string out;
    if (PyUnicode_IS_ASCII(str)) {
        out.assign(static_cast<const char*>(PyUnicode_DATA(str)), size);
        return out;
    }
    // The table's emoji lie outside the BMP, so only a 4-byte str can hold them all alone.
    if (PyUnicode_KIND(str) == PyUnicode_4BYTE_KIND &&
        nemo_restore_code_points(reinterpret_cast<const uint32_t*>(PyUnicode_4BYTE_DATA(str)), size,
                                 out)) {
        return out;
    }
    return nemo_restore_utf8(utf8_view(text));
}

py::str nemo_recover(const py::str& text) {
    std::string decoded;
    if (!nemo_decode(restore_keys(text), decoded)) {
        return py::str("");
    }
    PyObject* result =
        PyUnicode_DecodeUTF8(decoded.data(), static_cast<Py_ssize_t>(decoded.size()), "strict");
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(result);
}

Node& require_node(const NodeRef& node) {
    if (!node) {
        throw py::type_error("expected a Node, not None");
    }
    return *node;
}
}  // namespace

void register_nemo(py::module_& m) {
    m.def("nemo_transform", &nemo_transform);
    m.def("nemo_recover", &nemo_recover);
}

void register_virtual(py::module_& m) {
    m.def("create_virtual_node_", &make_virtual_node);
    m.def("create_tmp_node", &make_tmp_node);
    m.def("create_tmp_tree", [] {
        return std::make_shared<Tree>(std::string(), Extra::new_dict(), true, 1024, 1e-7);
    });
    m.def(
        "is_virtual_node_", [](const NodeRef& node) { return is_virtual_node(require_node(node)); },
        "check if the node is virtual or not");
    m.def(
        "consolidate",
        [](const NodeRef& node) { return NodeRef(&consolidate(require_node(node))); },
        "\nmerge virtual nodes into one\n");
}

}  // namespace vorel
