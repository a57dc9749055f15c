// The escapes of a forest file's escaped tree text, shared by its writer and its readers.
//
// The tree text has no quoting, so the texts of a tree that hold a character ending a field
// ('%' itself and ',', '[', ']', '$', '^') are written with each such character as '%' and two
// upper-case hex digits. Only those six escapes read back as their character: any other '%'
// stays as it is, so a name that was UTF-8 text reads back as UTF-8 text whatever the file holds,
// and every reader of the text undoes the escapes the same way.
#pragma once

#include <string>
#include <string_view>

namespace vorel {

// The characters written escaped.
inline constexpr std::string_view kEscapedChars = "%,[]$^";

// `text` with each escaped character as '%' and two upper-case hex digits.
inline void append_field_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (kEscapedChars.find(c) == std::string_view::npos) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
}

// The character that "%XY" stands for, or 0 when the writer never writes it.
inline char escaped_char(char high, char low) {
    switch (high) {
        case '2':
            return low == '5' ? '%' : low == '4' ? '$' : low == 'C' ? ',' : '\0';
        case '5':
            return low == 'B' ? '[' : low == 'D' ? ']' : low == 'E' ? '^' : '\0';
        default:
            return '\0';
    }
}

// `text` with the escapes of append_field_escaped undone, read from left to right.
inline std::string unescape_field(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c =
            text[i] == '%' && i + 2 < text.size() ? escaped_char(text[i + 1], text[i + 2]) : '\0';
        if (c != '\0') {
            plain += c;
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

}  // namespace vorel
