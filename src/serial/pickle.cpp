// Node and tree texts: the writers, the readers, and the extra records inside them.
//
// The writers build the UTF-8 text natively and call into Python only for str() of a non-empty
// `extra` dictionary. The readers take the pieces of their argument's UTF-8 bytes from the
// format's scanner (serial/scanner.hpp) in one pass; they build new objects aside and hand them
// over only when the whole text has been read.
#include "serial/pickle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "core/walk.hpp"
#include "serial/literal.hpp"
#include "serial/numbers.hpp"
#include "serial/scanner.hpp"
#include "serial/tree_writer.hpp"
#include "util/utf8.hpp"

namespace py = pybind11;

namespace vorel {

namespace {

// ---------------------------------------------------------------------------------------------
// Text fields

// Raises the interpreter's own UnicodeDecodeError for bytes that are not valid UTF-8.
[[noreturn]] void raise_decode_error(std::string_view text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(decoded);
    throw std::invalid_argument("text is not valid UTF-8");
}

// Checks a text field that must read back: refused if it is not valid UTF-8 or holds one of the
// characters that end it in the reader (`forbidden`), where the reader would silently cut it and
// shift the fields after it.
void check_field(const std::string& value, const char* field, std::string_view forbidden) {
    bool ascii = true;
    for (const char c : value) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        } else if (forbidden.find(c) != std::string_view::npos) {
            throw std::invalid_argument(std::string(field) + " cannot contain '" + c +
                                        "' in a serialized text");
        }
    }
    if (!ascii && !is_valid_utf8(value)) {
        raise_decode_error(value);
    }
}

// ---------------------------------------------------------------------------------------------
// Extra records: run_len, "#", str() of the dictionary; "0#" for an empty one.

void serialize_extra(TreeWriter& out, const Extra& extra, bool checked) {
    if (extra.size() == 0) {
        out.no_extra();
        return;
    }
    // str() may run code that replaces the node's dictionary: print a handle of our own.
    const Extra keep = extra;
    std::string body;
    size_t chars = 0;
    try {
        // A lone surrogate has no UTF-8 form. A text that must read back cannot hold it; a text
        // made only for comparison keeps it, encoded one-to-one.
        chars = keep.append_printed(body, !checked);
    } catch (const PythonError&) {
        throw py::error_already_set();
    }
    // The length counts characters, as Python's len() does, not bytes.
    out.extra(body, chars);
}

// Evaluates `text` as a Python literal, reading the names inf and nan as those floats and the
// call set() as an empty set: str() prints such values so, and literal_eval refuses them.
// Only literals are accepted; nothing is evaluated.
const char* const kLiteralRetrySource = R"py(
def literal_eval_printed(ast, text):
    class Literals(ast.NodeTransformer):
        def visit_Name(self, node):
            if node.id in ("inf", "nan"):
                return ast.copy_location(ast.Constant(float(node.id)), node)
            return node

        def visit_Call(self, node):
            self.generic_visit(node)
            func = node.func
            if (isinstance(func, ast.Name) and func.id == "set" and not node.args
                    and not node.keywords):
                return ast.copy_location(ast.Set(elts=[]), node)
            return node

    tree = ast.parse(text.lstrip(" \t"), mode="eval")
    return ast.literal_eval(Literals().visit(tree))
)py";

PyObject* literal_retry_function() {
    // Made once and kept for the life of the process, like the module's other constants.
    static PyObject* function = nullptr;
    if (function == nullptr) {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(kLiteralRetrySource, scope);
        function = scope["literal_eval_printed"].ptr();
        Py_INCREF(function);
    }
    return function;
}

// "TypeName: message" of the Python error being handled.
std::string describe_python_error(const py::error_already_set& error) {
    std::string text;
    try {
        text = py::str(error.type().attr("__name__"));
        text += ": ";
        text += py::str(error.value());
    } catch (const std::exception&) {
        text = error.what();
    }
    return text;
}

Extra as_dict(py::object value) {
    if (!PyDict_Check(value.ptr())) {
        value =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(value);
    }
    return Extra::stolen(value.release().ptr());
}

// The interpreter's parser takes some 300 bytes of memory per byte of text, so it reads only
// records this short; longer ones must be as str() prints a dictionary (read natively).
constexpr size_t kInterpreterReadLimit = 8 * 1024;

// The dictionary that literal_eval (or its retry) makes of `body`, or an empty handle with the
// description of the first refusal in `error`.
Extra evaluate_literal(const py::module_& ast, std::string_view body, std::string& error) {
    try {
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
        if (!text) {
            throw py::error_already_set();
        }
        py::object value;
        try {
            value = ast.attr("literal_eval")(text);
        } catch (const py::error_already_set& refused) {
            error = describe_python_error(refused);
            try {
                value = py::reinterpret_borrow<py::object>(literal_retry_function())(ast, text);
            } catch (const std::exception&) {
                // The first refusal is the one worth reporting.
            }
        }
        if (value) {
            return as_dict(std::move(value));
        }
    } catch (const py::error_already_set& failure) {
        error = describe_python_error(failure);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    return Extra();
}

Extra deserialize_extra(std::string_view body) {
    if (body.empty()) {
        return Extra::new_dict();
    }
    // The dictionaries that str() prints are read natively; other literals take the
    // interpreter's road below.
    if (Extra dict = read_printed_dict(body)) {
        return dict;
    }
    const py::module_ ast = py::module_::import("ast");  // a failure here reaches the caller
    std::string error;
    std::string_view name;
    if (!may_be_literal(body, name)) {
        error = "ValueError: malformed node or string: the name '";
        error.append(name.data(), name.size());
        error += "' is no literal";
    } else if (body.size() > kInterpreterReadLimit) {
        error = "ValueError: a record of " + std::to_string(body.size()) +
                " bytes is read only as str() prints a dictionary";
    } else if (Extra dict = evaluate_literal(ast, body, error)) {
        return dict;
    }
    std::string line = "warning: ";
    line.append(body.data(), body.size());
    line += ", error: ";
    line += error;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return Extra::new_dict();
}

// ---------------------------------------------------------------------------------------------
// Reading helpers

[[noreturn]] void reject(const std::string& why) { throw std::invalid_argument(why); }

// A ValueError whose message is the whole text, NUL bytes included.
[[noreturn]] void reject_with_text(std::string_view text) {
    PyObject* message =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message == nullptr) {
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_ValueError, message);
    Py_DECREF(message);
    throw py::error_already_set();
}

void check_version(std::string_view digits, const char* kind) {
    const int32_t version = parse_int32(digits);
    if (version != 1) {
        reject(std::string("unsupported ") + kind + " text version " + std::to_string(version));
    }
}

// The non-negative run length of an extra record.
int32_t parse_run_len(std::string_view digits) {
    const int32_t run_len = parse_int32(digits);
    if (run_len < 0) {
        reject("negative length of an extra record: " + std::to_string(run_len));
    }
    return run_len;
}

// Fills `node` from the fields before its "$": name, start, end, nid; more are ignored.
void assign_fields(Node& node, std::string_view fields) {
    const RecordFieldText split = split_record_fields(fields);
    if (split.count < 4) {
        reject("a node record needs four fields before '$'");
    }
    const double start = parse_double(split.part[1]);
    const double end = parse_double(split.part[2]);
    node.nid = parse_uint32(split.part[3]);
    node.set_name(split.part[0]);
    node.start = start;
    node.end = end;
}

// The first node record of a node text's body, from the scanner's position on. Records are
// linked to their parent when they open; bytes outside the records gather into the next fields,
// as the format's reader always did.
NodeRef parse_node_list(TextScanner& scanner) {
    // The stack holds plain pointers: every node on it is owned by its parent's children list,
    // up to the container, and nothing else can reach these nodes before they are returned.
    const NodeRef container = make_virtual_node();
    std::vector<Node*> stack{container.get()};
    // The bytes gathered since the last "$". In a written text they are one run (the fields
    // of one record), read in place; only scattered runs (or runs of a text read in chunks,
    // whose views do not last) are copied together.
    std::string_view fields;
    std::string gathered;
    bool scattered = false;
    std::string_view run;
    while (true) {
        switch (scanner.next(run)) {
            case TextScanner::Token::End:
                if (!container->has_children()) {
                    reject("the node text holds no node record");
                }
                return NodeRef(container->oldest_child());
            case TextScanner::Token::Open: {
                const NodeRef child = make_tmp_node();
                stack.back()->append(*child);
                stack.push_back(child.get());
                break;
            }
            case TextScanner::Token::Close:
                if (stack.size() > 1) {
                    stack.pop_back();
                }
                break;
            case TextScanner::Token::Dollar: {
                assign_fields(*stack.back(), scattered ? std::string_view(gathered) : fields);
                fields = std::string_view();
                scattered = false;
                bool found = false;
                const std::string_view digits = scanner.until('#', found);
                if (!found) {
                    reject("a node record has no '#' after its '$'");
                }
                const int32_t run_len = parse_run_len(digits);
                const std::string_view body = scanner.code_points(static_cast<uint64_t>(run_len));
                if (run_len > 0) {
                    stack.back()->extra = deserialize_extra(body);
                }
                break;
            }
            case TextScanner::Token::Bytes:
                if (scattered) {
                    gathered.append(run);
                } else if (fields.empty() && scanner.holds_whole()) {
                    fields = run;
                } else {
                    gathered.assign(fields);
                    gathered.append(run);
                    scattered = true;
                }
                break;
        }
    }
}

// A node text from the scanner's position on: kind letter, version, "*", records.
NodeRef read_node_text_from(TextScanner& scanner) {
    bool found = false;
    const std::string_view head = scanner.until('*', found);
    if (!found) {
        reject_with_text(head);  // the whole node text
    }
    // The first character names the kind and is not examined; the version follows it.
    check_version(head.empty() ? std::string_view() : head.substr(1), "node");
    return parse_node_list(scanner);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers
//
// A node text is made in two passes. The walk writes everything but the records of non-empty
// dictionaries and notes where each of them goes; it runs no Python code, so no Python code can
// change the tree under it, whichever tree it is. Then the dictionaries are printed with str(),
// in the same pre-order, and their records are spliced in. Python code that runs then (a
// __repr__) may change any tree; the text is the one of the tree as the walk found it.

namespace {

// A name that could not be written, found during the walk; reported once the walk is over.
struct UnwritableName {
    std::string bytes;
};

// Thrown by the walk of the structural comparison when a name holds a character that makes
// the text ambiguous, so that only the texts themselves can be compared.
struct NeedsTexts {};

class NodeTextWriter {
public:
    explicit NodeTextWriter(bool checked) : checked_(checked) {}

    // Appends the records of `node` and its subtree (the walk).
    void write(Node& node) {
        try {
            walk_tree(
                node,
                [&](const Node& current, const Node*) {
                    check_name(current.name());
                    out_.open(current.name(), current.start, current.end, current.nid);
                    if (current.extra.size() == 0) {
                        out_.no_extra();
                    } else {
                        slots_.push_back(Slot{out_.size(), current.extra});
                    }
                },
                [&](const Node&) { out_.close(); });
        } catch (const UnwritableName& name) {
            raise_decode_error(name.bytes);  // only now: the walk's marks are cleared
        }
    }

    // The text: what `text` holds, then what the walk wrote, with the dictionaries' records in
    // their places.
    std::string take(TreeWriter& text) {
        const std::string_view walked = out_.text();
        text.buffer().reserve(text.size() + walked.size() + slots_.size() * 16);
        size_t from = 0;
        for (const Slot& slot : slots_) {
            text.put(walked.substr(from, slot.at - from));
            serialize_extra(text, slot.extra, checked_);
            from = slot.at;
        }
        text.put(walked.substr(from));
        return text.take();
    }

private:
    struct Slot {
        size_t at;    // where the record goes in out_
        Extra extra;  // held, so that it outlives whatever Python code runs before it is printed
    };

    // A name that must read back may not hold a character that ends it in the reader, and must
    // be valid UTF-8 (the reader's argument is a str).
    void check_name(std::string_view name) {
        if (checked_) {
            bool ascii = true;
            for (const char c : name) {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    ascii = false;
                } else if (c == ',' || c == '[' || c == ']' || c == '$') {
                    throw std::invalid_argument(std::string("name cannot contain '") + c +
                                                "' in a serialized text");
                }
            }
            if (!ascii && !is_valid_utf8(name)) {
                throw UnwritableName{std::string(name)};
            }
        }
    }

    bool checked_;
    TreeWriter out_;
    std::vector<Slot> slots_;
};

std::string node_text(Node* node, bool checked) {
    TreeWriter text;
    text.node_text();
    if (node == nullptr) {
        return text.take();
    }
    NodeTextWriter writer(checked);
    writer.write(*node);
    return writer.take(text);
}

// Whether two floats print alike: Python prints every NaN as "nan" and keeps the sign of zero.
bool same_float_text(double a, double b) {
    return (a == b && std::signbit(a) == std::signbit(b)) || (std::isnan(a) && std::isnan(b));
}

bool name_is_unambiguous(std::string_view name) {
    for (const char c : name) {
        if (c == ',' || c == '[' || c == ']' || c == '$') {
            return false;
        }
    }
    return true;
}

// The body of a node's extra record as it would be written unchecked ("" for an empty one).
std::string printed_record(const Extra& extra) {
    std::string body;
    if (extra.size() != 0) {
        try {
            extra.append_printed(body, true);
        } catch (const PythonError&) {
            throw py::error_already_set();
        }
    }
    return body;
}

// Whether the node texts of `a` and `b` would be equal, without writing them: the text of a
// record follows from its fields one to one as long as no name holds a separator, so the trees
// are compared field by field, and only the dictionaries that are not both empty are printed,
// after the walk. Throws NeedsTexts for names that hold a separator.
bool same_node_texts(Node& a, Node& b) {
    struct Pair {
        Node* a;
        Node* b;  // null: leave `a` (and the deepest node of b's path)
    };
    std::vector<Pair> pending{{&a, &b}};
    std::vector<std::pair<Extra, Extra>> dictionaries;
    {
        // Both sides may be the same nodes, so each side keeps its own mark.
        PathMarks path_a(Node::kMarkA);
        PathMarks path_b(Node::kMarkB);
        while (!pending.empty()) {
            const Pair pair = pending.back();
            pending.pop_back();
            if (pair.b == nullptr) {
                path_a.pop();
                path_b.pop();
                continue;
            }
            Node& x = *pair.a;
            Node& y = *pair.b;
            path_a.push(x);
            path_b.push(y);
            if (!name_is_unambiguous(x.name()) || !name_is_unambiguous(y.name())) {
                throw NeedsTexts{};
            }
            if (x.name() != y.name() || !same_float_text(x.start, y.start) ||
                !same_float_text(x.end, y.end) || x.nid != y.nid) {
                return false;
            }
            if (x.extra.size() != 0 || y.extra.size() != 0) {
                dictionaries.emplace_back(x.extra, y.extra);
            }
            pending.push_back(Pair{&x, nullptr});
            const ChildCell* cx = x.newest_cell();
            const ChildCell* cy = y.newest_cell();
            for (; cx != nullptr && cy != nullptr; cx = cx->next, cy = cy->next) {
                pending.push_back(Pair{cx->child, cy->child});
            }
            if (cx != nullptr || cy != nullptr) {
                return false;  // different numbers of children
            }
        }
    }
    for (const auto& [x, y] : dictionaries) {
        if (printed_record(x) != printed_record(y)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string write_node_text(Node* node) { return node_text(node, true); }

bool node_texts_equal(Node* a, Node* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    try {
        return same_node_texts(*a, *b);
    } catch (const NeedsTexts&) {
        // Unchecked texts: equality must also work for names the readers could not take back.
        return node_text(a, false) == node_text(b, false);
    }
}

bool trees_equal(const Tree& a, const Tree& b) {
    if (a.tid != b.tid || a.tag != b.tag || a.mode != b.mode || a.count != b.count ||
        a.depth != b.depth || a.monotonic != b.monotonic || !(a.zin_threshold == b.zin_threshold)) {
        return false;
    }
    // The printed dictionaries, as Python's str() gives them; a tree without one (cleared by
    // the garbage collector) prints as an empty one.
    auto printed = [](const Extra& extra) {
        std::string text;
        if (!extra) {
            text = "{}";
        } else {
            try {
                extra.append_printed(text, true);
            } catch (const PythonError&) {
                throw py::error_already_set();
            }
        }
        return text;
    };
    if (printed(a.extra) != printed(b.extra)) {
        return false;
    }
    // Read the roots only now: str() may have run code that changed the trees. Hold them, since
    // the comparison prints dictionaries too.
    const NodeRef root_a = a.root;
    const NodeRef root_b = b.root;
    return node_texts_equal(root_a.get(), root_b.get());
}

std::string write_tree_text(const Tree& tree) {
    if (!tree.root) {
        throw std::invalid_argument("a tree whose root is None cannot be serialized");
    }
    check_field(tree.tid, "tid", ",^");
    check_field(tree.tag, "tag", ",");
    TreeWriter text;
    text.tree_fields(tree.tid, tree.tag, tree.mode, tree.count, tree.depth, tree.monotonic,
                     tree.zin_threshold);
    serialize_extra(text, tree.extra, true);
    // str() of the dictionary may have run code that changed the tree: read the root now.
    const NodeRef root = tree.root;
    if (!root) {
        throw std::invalid_argument("a tree whose root is None cannot be serialized");
    }
    text.root_follows();
    NodeTextWriter writer(true);
    writer.write(*root);
    return writer.take(text);
}

// ---------------------------------------------------------------------------------------------
// Readers

NodeRef read_node_text(std::string_view text) {
    TextScanner scanner(text);
    return read_node_text_from(scanner);
}

void read_tree_text_into(Tree& tree, std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (text.front() != 't') {
        reject_with_text(text);
    }
    TextScanner scanner(text);
    const TreeHeaderText header = scan_tree_header(scanner);
    const TreeHeadText head = split_tree_head(header.first);
    check_version(head.version, "tree");
    if (!head.has_caret) {
        reject("a tree text needs '^' before its tid");
    }
    if (header.commas < 7) {
        reject("a tree text needs seven ',' before its extra record");
    }
    // Everything is read aside first; the tree changes only once the whole text has been read.
    std::string tid(head.tid);
    std::string tag(header.fields[0]);
    const int32_t mode = parse_int32(header.fields[1]);
    const int32_t count = parse_int32(header.fields[2]);
    const uint32_t depth = parse_uint32(header.fields[3]);
    const bool monotonic = parse_int32(header.fields[4]) != 0;
    const double zin_threshold = parse_double(header.fields[5]);

    bool found = false;
    const std::string_view digits = scanner.until('#', found);
    if (!found) {
        reject("a tree text has no '#' in its extra record");
    }
    const int32_t run_len = parse_run_len(digits);
    Extra extra = deserialize_extra(scanner.code_points(static_cast<uint64_t>(run_len)));
    if (scanner.at_end()) {
        throw std::out_of_range("invalid string position");
    }
    if (scanner.peek() != '%') {
        reject("a tree text needs '%' after its extra record");
    }
    scanner.skip_byte();
    NodeRef root = read_node_text_from(scanner);
    // Only the new root is open: later discover and add_node calls link below it.
    std::vector<NodeRef> stack;
    stack.reserve(std::max<size_t>(tree.stk.capacity(), 1));
    stack.push_back(root);

    // Commit. What the old values release may run Python code (finalizers of dictionary
    // entries), so they die only after every field holds its new value.
    std::string old_tid = std::exchange(tree.tid, std::move(tid));
    std::string old_tag = std::exchange(tree.tag, std::move(tag));
    Extra old_extra = std::exchange(tree.extra, std::move(extra));
    NodeRef old_root = std::exchange(tree.root, std::move(root));
    std::vector<NodeRef> old_stack = std::exchange(tree.stk, std::move(stack));
    tree.mode = mode;
    tree.count = count;
    tree.depth = depth;
    tree.monotonic = monotonic;
    tree.zin_threshold = zin_threshold;
}

std::shared_ptr<Tree> read_tree_text(std::string_view text) {
    // A temporary tree; its stack is replaced by the new root, so it needs no room reserved.
    auto tree = std::make_shared<Tree>(std::string(), Extra::new_dict(), true, 0, 1e-7);
    read_tree_text_into(*tree, text);
    return tree;
}

std::vector<std::string_view> split_string(std::string_view text, std::string_view delimiter,
                                           int32_t max_splits) {
    // At most `max_splits` delimiters are consumed; the part after the last one stays whole.
    // Empty fields stay, and a trailing delimiter gives a trailing empty field.
    std::vector<std::string_view> parts;
    if (text.empty()) {
        return parts;
    }
    if (delimiter.empty()) {
        parts.push_back(text);
        return parts;
    }
    std::string_view rest = text;
    int32_t splits = 0;
    while (true) {
        const size_t at = rest.find(delimiter);
        if (at == std::string_view::npos) {
            parts.push_back(rest);
            rest = std::string_view();
        } else {
            parts.push_back(rest.substr(0, at));
            rest.remove_prefix(at + delimiter.size());
            if (rest.empty()) {
                parts.emplace_back();
            }
        }
        ++splits;
        if (splits == max_splits) {
            if (!rest.empty()) {
                parts.push_back(rest);
            }
            break;
        }
        if (rest.empty()) {
            break;
        }
    }
    return parts;
}

}  // namespace vorel
