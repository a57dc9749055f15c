/*
 * Turns the printed form of a Python dict back into objects without running the interpreter's
 * parser, for the subset of literals that repr() commonly writes. Reader is a recursive-descent
 * parser over one cursor, p_: value() looks at the next character and hands over to a method for
 * that kind of literal, and containers call value() again one level deeper. Whatever lies outside
 * the subset, and each failed Python call, throws NotHandled, which read_printed_dict turns into
 * an empty Extra with the Python error cleared. may_be_literal is a separate, looser scan that
 * builds nothing and looks for the first bare word that no literal could contain.
 */
#include "serial/literal.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorel {

namespace {

// Deeper texts are left to the interpreter, whose parser refuses nesting beyond 200 levels.
constexpr int kMaxDepth = 190;

// Thrown (and caught within this file) when the text leaves the subset read here.
struct NotHandled {};

// Takes over a new reference from the C API. A null result becomes NotHandled while the Python
// error stays set; read_printed_dict clears it at the end.
py::object steal(PyObject* object) {
    if (object == nullptr) {
        throw NotHandled{};
    }
    return py::reinterpret_steal<py::object>(object);
}

// Bytes from 0x80 up belong to UTF-8 sequences and count as name characters, so a non-ASCII
// identifier is read as one word. The cast is needed because plain char may be signed.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Gives 0 to 15, or -1 for a character that is not a hexadecimal digit; hex_code relies on the
// negative result to refuse the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Encodes one code point in one to four bytes; callers keep surrogates and values above 0x10FFFF
// out. For example 0xE9 is below 0x800 and gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Holds pointers into the caller's text, which must outlive the reader. An instance serves one
// parse, since the cursor only moves forward.
class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The text must start with the brace and end with its partner: spaces around the dict are
    // refused, and so is a set such as "{1}", which passes the first test but fails PyDict_Check.
    py::object whole_dict() {
        if (p_ == end_ || *p_ != '{') {
            throw NotHandled{};
        }
        py::object result = value(0);
        if (p_ != end_ || !PyDict_Check(result.ptr())) {
            throw NotHandled{};
        }
        return result;
    }

private:
    const char* p_;
    const char* const end_;
    // Shared by string(), bytes() and number(). None of them calls value(), and each builds its
    // Python object before returning, so nested literals cannot overwrite each other's text.
    std::string scratch_;

    // The '\0' given at the end of the text matches no branch of value(), so a truncated text ends
    // in NotHandled.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }

    // Only the space is skipped; a tab or line break between tokens makes the parse give up.
    void skip_spaces() {
        while (p_ < end_ && *p_ == ' ') {
            ++p_;
        }
    }

    // Skips spaces even when it returns false, which is harmless because the callers allow spaces
    // at that point.
    bool take(char c) {
        skip_spaces();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) {
            throw NotHandled{};
        }
    }

    // Matches a whole word only and leaves the cursor in place otherwise: "None" is not taken from
    // "Nonesuch", because a name character follows it.
    bool take_word(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        const char* after = p_ + word.size();
        if (after < end_ && is_name_char(*after)) {
            return false;
        }
        p_ = after;
        return true;
    }

    // Reads one literal at the cursor. The outermost dict has depth 0 and each container passes
    // depth + 1 to its items, which bounds the recursion on the C++ stack.
    py::object value(int depth) {
        if (depth > kMaxDepth) {
            throw NotHandled{};
        }
        skip_spaces();
        const char c = peek();
        if (c == '{') {
            ++p_;
            return brace(depth);
        }
        if (c == '[') {
            ++p_;
            py::object list = steal(PyList_New(0));
            items(']', depth, [&](py::object item) {
                if (PyList_Append(list.ptr(), item.ptr()) != 0) {
                    throw NotHandled{};
                }
            });
            return list;
        }
        if (c == '(') {
            ++p_;
            return paren(depth);
        }
        if (c == '\'' || c == '"') {
            return string();
        }
        // The quote has to follow the b directly. Only the b is skipped here, since bytes() reads
        // the quote itself to know which one closes the literal.
        if (c == 'b' && p_ + 1 < end_ && (p_[1] == '\'' || p_[1] == '"')) {
            ++p_;
            return bytes();
        }
        // The sign is consumed first and its effect passed on. A digit or "inf" must follow
        // directly, so "- 5", "--5" and "-nan" are refused.
        if (c == '-') {
            ++p_;
            if (take_word("inf")) {
                return steal(PyFloat_FromDouble(-std::numeric_limits<double>::infinity()));
            }
            return number(true);
        }
        if (c >= '0' && c <= '9') {
            return number(false);
        }
        if (take_word("True")) {
            return py::reinterpret_borrow<py::object>(Py_True);
        }
        if (take_word("False")) {
            return py::reinterpret_borrow<py::object>(Py_False);
        }
        if (take_word("None")) {
            return py::none();
        }
        if (take_word("inf")) {
            return steal(PyFloat_FromDouble(std::numeric_limits<double>::infinity()));
        }
        if (take_word("nan")) {
            return steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
        }
        // The parentheses must be empty: "set()" is read, "set([1])" is not.
        if (take_word("set")) {  // how an empty set prints
            expect('(');
            expect(')');
            return steal(PySet_New(nullptr));
        }
        throw NotHandled{};
    }

    // Comma-separated items up to `close`, a trailing comma allowed; returns their number.
    template <class Add>
    size_t items(char close, int depth, Add&& add) {
        size_t count = 0;
        if (take(close)) {
            return count;
        }
        // A comma must follow each item unless the closer does, and the closer may come right
        // after a comma. So "1, 2]" and "1, 2,]" both give two items, while "1,,2]" fails in
        // value() at the second comma.
        while (true) {
            add(value(depth + 1));
            ++count;
            if (take(close)) {
                return count;
            }
            expect(',');
            if (take(close)) {
                return count;
            }
        }
    }

    // A dict and a set open alike, so the first value is read before the kind is known: a colon
    // after it means dict, anything else set. Empty braces are a dict, as in Python.
    py::object brace(int depth) {
        if (take('}')) {
            return steal(PyDict_New());
        }
        py::object first = value(depth + 1);
        if (take(':')) {
            py::object dict = steal(PyDict_New());
            py::object item = value(depth + 1);
            // The dict takes its own references. An unhashable key, such as a list, makes the call
            // fail and ends in NotHandled; a repeated key keeps the last value, as in Python.
            if (PyDict_SetItem(dict.ptr(), first.ptr(), item.ptr()) != 0) {
                throw NotHandled{};
            }
            while (!take('}')) {
                expect(',');
                if (take('}')) {
                    break;
                }
                py::object key = value(depth + 1);
                expect(':');
                item = value(depth + 1);
                if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) != 0) {
                    throw NotHandled{};
                }
            }
            return dict;
        }
        py::object set = steal(PySet_New(nullptr));
        if (PySet_Add(set.ptr(), first.ptr()) != 0) {
            throw NotHandled{};
        }
        if (take('}')) {
            return set;
        }
        // The first element is already in the set, so a comma has to come before items() reads the
        // rest. With "{1,}" items() meets the closer at once and adds nothing.
        expect(',');
        items('}', depth, [&](py::object item) {
            if (PySet_Add(set.ptr(), item.ptr()) != 0) {
                throw NotHandled{};
            }
        });
        return set;
    }

    // An opening parenthesis can start an empty tuple, a value in parentheses, a complex number or
    // a tuple. What follows the first value decides: ")", a sign after a real number, or a comma.
    py::object paren(int depth) {
        if (take(')')) {
            return steal(PyTuple_New(0));
        }
        py::object first = value(depth + 1);
        if (take(')')) {
            return first;  // parentheses around one value make no tuple
        }
        // A complex number with a real part prints as "(real+imagj)" or "(real-imagj)": the
        // sum or difference of a real number and an imaginary one, computed as Python does.
        skip_spaces();
        if ((peek() == '+' || peek() == '-') &&
            (PyLong_Check(first.ptr()) || PyFloat_Check(first.ptr()))) {
            // The sign is consumed here, so the imaginary part is read without it: "(1-2j)" reads
            // 1, then 2j, and subtracts.
            const bool minus = *p_++ == '-';
            skip_spaces();
            py::object imaginary = value(depth + 1);
            if (!PyComplex_CheckExact(imaginary.ptr())) {
                throw NotHandled{};
            }
            expect(')');
            return steal(minus ? PyNumber_Subtract(first.ptr(), imaginary.ptr())
                               : PyNumber_Add(first.ptr(), imaginary.ptr()));
        }
        expect(',');
        // The length is not known in advance, so the items are gathered in a list and copied to a
        // tuple at the end. For "(1,)" the list holds 1, items() adds nothing, and the result is a
        // tuple of one.
        py::object list = steal(PyList_New(0));
        if (PyList_Append(list.ptr(), first.ptr()) != 0) {
            throw NotHandled{};
        }
        items(')', depth, [&](py::object item) {
            if (PyList_Append(list.ptr(), item.ptr()) != 0) {
                throw NotHandled{};
            }
        });
        return steal(PyList_AsTuple(list.ptr()));
    }

    // Reads an int, float or imaginary literal whose minus sign, if there was one, is already
    // consumed. The first pass only finds where the number ends and which kind it is; conversion
    // comes after.
    py::object number(bool negative) {
        const char* start = p_;
        bool is_float = false;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        const size_t int_digits = static_cast<size_t>(p_ - start);
        // At least one digit must come before the dot, so ".5" is refused although Python accepts
        // it.
        if (int_digits == 0) {
            throw NotHandled{};
        }
        if (p_ < end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
            }
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            const char* digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
            }
            // An exponent needs digits: "1e" and "1e+" are refused.
            if (p_ == digits) {
                throw NotHandled{};
            }
        }
        // An imaginary number: the digits as a float, times 1j.
        if (p_ < end_ && (*p_ == 'j' || *p_ == 'J') && !(p_ + 1 < end_ && is_name_char(p_[1]))) {
            double result = 0.0;
            const auto parsed = std::from_chars(start, p_, result);
            // The conversion must use exactly the characters scanned. A value outside the range of
            // double sets an error code and is refused too.
            if (parsed.ec != std::errc() || parsed.ptr != p_) {
                throw NotHandled{};
            }
            ++p_;
            py::object imaginary = steal(PyComplex_FromDoubles(0.0, result));
            // Negating the whole complex number, as Python does for "-1j", also makes the zero
            // real part negative; negating only the imaginary part would lose that sign.
            return negative ? steal(PyNumber_Negative(imaginary.ptr())) : imaginary;
        }
        // Letters, underscores or a second dot right after a number are other literals
        // (hexadecimal, grouped digits) or errors.
        if (p_ < end_ && (is_name_char(*p_) || *p_ == '.')) {
            throw NotHandled{};
        }
        if (is_float) {
            double result = 0.0;
            const auto parsed = std::from_chars(start, p_, result);
            if (parsed.ec != std::errc() || parsed.ptr != p_) {
                throw NotHandled{};  // overflow and underflow: the interpreter knows best
            }
            // Negating after the conversion keeps the sign of zero, so "-0.0" stays negative zero.
            return steal(PyFloat_FromDouble(negative ? -result : result));
        }
        if (int_digits > 1 && *start == '0') {
            throw NotHandled{};  // "01" is no Python literal
        }
        // Eighteen digits make at most 999999999999999999, which fits in a long long with either
        // sign, so from_chars cannot overflow here.
        if (int_digits <= 18) {
            long long result = 0;
            std::from_chars(start, p_, result);
            return steal(PyLong_FromLongLong(negative ? -result : result));
        }
        // Longer integers go through Python's own conversion, which has no 64-bit limit. It needs
        // a terminated C string, hence the copy with the sign put back.
        scratch_.assign(negative ? "-" : "");
        scratch_.append(start, p_);
        return steal(PyLong_FromString(scratch_.c_str(), nullptr, 10));
    }

    // Collects the content as UTF-8 in scratch_ and decodes it once at the end. The cursor stands
    // on the opening quote, and only that same quote closes the string, so "it's" in double quotes
    // needs no escape.
    py::object string() {
        const char quote = *p_++;
        scratch_.clear();
        while (true) {
            if (p_ == end_) {
                throw NotHandled{};
            }
            const char c = *p_++;
            if (c == quote) {
                break;
            }
            const auto byte = static_cast<unsigned char>(c);
            // Raw control characters, line breaks included, are refused. Bytes from 0x80 up pass
            // as parts of UTF-8 sequences and are checked by the strict decode at the end.
            if (byte < 0x20 || byte == 0x7F) {
                throw NotHandled{};
            }
            if (c != '\\') {
                scratch_ += c;
                continue;
            }
            if (p_ == end_) {
                throw NotHandled{};
            }
            const char kind = *p_++;
            switch (kind) {
                case '\\':
                case '\'':
                case '"':
                    scratch_ += kind;
                    break;
                case 'n':
                    scratch_ += '\n';
                    break;
                case 'r':
                    scratch_ += '\r';
                    break;
                case 't':
                    scratch_ += '\t';
                    break;
                case 'a':
                    scratch_ += '\a';
                    break;
                case 'b':
                    scratch_ += '\b';
                    break;
                case 'f':
                    scratch_ += '\f';
                    break;
                case 'v':
                    scratch_ += '\v';
                    break;
                case 'x':
                    // In a str, \xhh names a code point, not a byte: \xe9 becomes the two UTF-8
                    // bytes C3 A9. In bytes() the same escape adds the single byte E9.
                    append_utf8(scratch_, hex_code(2));
                    break;
                case 'u': {
                    const uint32_t code = hex_code(4);
                    if (code >= 0xD800 && code <= 0xDFFF) {
                        throw NotHandled{};  // a lone surrogate has no UTF-8 form
                    }
                    append_utf8(scratch_, code);
                    break;
                }
                case 'U': {
                    const uint32_t code = hex_code(8);
                    // Eight hexadecimal digits can exceed the last Unicode code point, so the
                    // upper limit is checked here as well as the surrogates.
                    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                        throw NotHandled{};
                    }
                    append_utf8(scratch_, code);
                    break;
                }
                default:
                    throw NotHandled{};  // octal, named and unknown escapes
            }
        }
        return steal(PyUnicode_DecodeUTF8(scratch_.data(), static_cast<Py_ssize_t>(scratch_.size()),
                                          "strict"));
    }

    // A bytes display as repr() writes it: printable ASCII and the escapes \\ \' \" \t \n \r
    // and \xhh; anything else is left to the interpreter.
    py::object bytes() {
        const char quote = *p_++;
        scratch_.clear();
        while (true) {
            if (p_ == end_) {
                throw NotHandled{};
            }
            const char c = *p_++;
            if (c == quote) {
                break;
            }
            const auto byte = static_cast<unsigned char>(c);
            // Unlike in string(), bytes from 0x80 up are refused, because a bytes literal may hold
            // only ASCII characters.
            if (byte < 0x20 || byte >= 0x7F) {
                throw NotHandled{};
            }
            if (c != '\\') {
                scratch_ += c;
                continue;
            }
            if (p_ == end_) {
                throw NotHandled{};
            }
            const char kind = *p_++;
            switch (kind) {
                case '\\':
                case '\'':
                case '"':
                    scratch_ += kind;
                    break;
                case 'n':
                    scratch_ += '\n';
                    break;
                case 'r':
                    scratch_ += '\r';
                    break;
                case 't':
                    scratch_ += '\t';
                    break;
                case 'x':
                    scratch_ += static_cast<char>(hex_code(2));
                    break;
                default:
                    throw NotHandled{};
            }
        }
        return steal(
            PyBytes_FromStringAndSize(scratch_.data(), static_cast<Py_ssize_t>(scratch_.size())));
    }

    // Reads exactly the given number of digits, upper or lower case; "e9" gives 14 * 16 + 9 = 233.
    // The length is checked before the loop, so the cursor cannot pass the end. Eight digits just
    // fill the 32 bits of the result.
    uint32_t hex_code(int digits) {
        if (end_ - p_ < digits) {
            throw NotHandled{};
        }
        uint32_t code = 0;
        for (int i = 0; i < digits; ++i) {
            const int v = hex_value(*p_++);
            if (v < 0) {
                throw NotHandled{};
            }
            code = code * 16 + static_cast<uint32_t>(v);
        }
        return code;
    }
};

}  // namespace

// Returns false and sets name to the first word that is neither a literal word, a string prefix
// nor part of a number; for "{'a': foo}" that is foo. On true, name is left untouched. True does
// not mean the text is well formed, since brackets and commas are not checked. The name points
// into text and is valid only as long as text is.
bool may_be_literal(std::string_view text, std::string_view& name) {
    const char* p = text.data();
    const char* const end = p + text.size();
    auto is_quote = [&](const char* at) { return at < end && (*at == '\'' || *at == '"'); };
    while (p < end) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            // A number, with whatever letters, digits, dots and exponent signs follow it.
            ++p;
            // The sign is taken only right after an e, so "1e+5" is one number while "1+x" stops
            // at the plus and x is still found. Looking back at p[-1] is valid because one digit
            // has already been passed.
            while (p < end && (is_name_char(*p) || *p == '.' ||
                               ((*p == '+' || *p == '-') && (p[-1] == 'e' || p[-1] == 'E')))) {
                ++p;
            }
            continue;
        }
        if (c == '.' && p + 1 < end && p[1] >= '0' && p[1] <= '9') {
            ++p;  // ".5": the digits follow
            continue;
        }
        if (is_name_char(c)) {
            const char* start = p;
            while (p < end && is_name_char(*p)) {
                ++p;
            }
            const std::string_view word(start, static_cast<size_t>(p - start));
            // String prefixes (r, b, u and their pairs) directly before a quote.
            const bool prefix = word.size() <= 2 && is_quote(p) &&
                                word.find_first_not_of("rRbBuU") == std::string_view::npos;
            // After a prefix the cursor stands on the quote, and the next round skips the string.
            // The letter f is not among the prefixes, so an f-string is reported with f as its
            // name.
            if (!prefix && word != "True" && word != "False" && word != "None" && word != "inf" &&
                word != "nan" && word != "set") {
                name = word;
                return false;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            // A string, triple-quoted or not; a backslash keeps the next character in it.
            const bool triple = end - p >= 3 && p[1] == c && p[2] == c;
            p += triple ? 3 : 1;
            while (p < end) {
                if (*p == '\\') {
                    p += 2;
                } else if (*p == c && (!triple || (end - p >= 3 && p[1] == c && p[2] == c))) {
                    p += triple ? 3 : 1;
                    break;
                } else {
                    ++p;
                }
            }
            continue;
        }
        // A comment is skipped to the end of its line, so its words are not reported as names and
        // an apostrophe in it does not open a string.
        if (c == '#') {
            while (p < end && *p != '\n') {
                ++p;
            }
            continue;
        }
        ++p;
    }
    return true;
}

// Gives the dict read from the text, or an empty Extra when the reader gave up, so the caller can
// turn to another way of reading it. The interpreter must be held, since Python objects are
// created.
Extra read_printed_dict(std::string_view text) {
    try {
        // release() gives up the reference without decrementing it, and Extra::stolen takes it
        // over.
        return Extra::stolen(Reader(text).whole_dict().release().ptr());
    } catch (const NotHandled&) {
        // NotHandled may come from a failed Python call or from plain syntax; clearing covers
        // both, since it does nothing when no error is set. An error left behind would surface in
        // a later, unrelated call.
        PyErr_Clear();
        return Extra();
    }
}

}  // namespace vorel
