/*
 * Appends names, JSON strings and numbers to a string the caller owns, so that a writer can build
 * a line without temporary strings. Text is handled byte by byte as UTF-8, and multi-byte
 * characters are looked at only where control characters or widths need it. Numbers are formatted
 * in small stack buffers with `std::to_chars`, which does not depend on the locale.
 */
#include "analysis/text.hpp"

#include <charconv>
#include <cmath>

namespace vorel::analysis {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// `value` has to fit in one byte, since just its low eight bits are written: 0x1B gives "\x1b".
void append_hex_escape(std::string& out, unsigned value) {
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

size_t code_points(std::string_view text) {
    size_t count = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts the
        // characters' first bytes, so a two-byte "é" adds 1.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

}  // namespace

void append_printable(std::string& out, std::string_view name, bool folded) {
    const size_t size = name.size();
    for (size_t i = 0; i < size; ++i) {
        // The comparisons below need the unsigned value: where char is signed, bytes from 0x80 up
        // would be negative and pass for controls. For a C1 control the second byte equals the
        // code point, so C2 85 is written as "\x85" and both bytes are consumed.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || (folded && c == ';')) {
            append_hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < size && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls (CSI among them), two bytes in UTF-8.
            append_hex_escape(out, static_cast<unsigned char>(name[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_fixed(std::string& out, double value, int decimals) {
    if (!std::isfinite(value)) {
        out += '-';
        return;
    }
    char buffer[400];  // enough for every finite double in fixed notation
    // Beyond 1e15 the digits of the fixed form say nothing (1e308 takes 309): an exponent.
    const bool large = std::fabs(value) >= 1e15;
    // The exponent form has three decimals whatever `decimals` says.
    const auto result = large ? std::to_chars(buffer, buffer + sizeof buffer, value,
                                              std::chars_format::scientific, 3)
                              : std::to_chars(buffer, buffer + sizeof buffer, value,
                                              std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

// Text already as wide as `width`, or wider, is appended whole and never cut.
void append_right(std::string& out, std::string_view text, size_t width) {
    const size_t length = code_points(text);
    if (length < width) {
        out.append(width - length, ' ');
    }
    out += text;
}

void append_int(std::string& out, int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_micros(std::string& out, int64_t nanos) {
    // The sign is written first because the division would lose it: -500 / 1000 is 0, yet the
    // result must be "-0.5".
    if (nanos < 0) {  // callers keep |nanos| far below the int64 limit
        out += '-';
        nanos = -nanos;
    }
    const int64_t fraction = nanos % 1000;
    append_int(out, nanos / 1000);
    if (fraction == 0) {
        return;
    }
    char digits[3] = {kHex[fraction / 100], kHex[fraction / 10 % 10], kHex[fraction % 10]};
    size_t used = 3;
    // Drops trailing zeros: 1250 leaves the fraction 250, so "250" shrinks to "25" and the result
    // is "1.25". The loop stops within the array because a fraction other than 0 has a digit other
    // than '0'.
    while (digits[used - 1] == '0') {
        --used;
    }
    out += '.';
    out.append(digits, used);
}

}  // namespace vorel::analysis
