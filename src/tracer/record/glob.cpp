#include "tracer/record/glob.hpp"

#include <cstdint>

namespace vorel::tracer {

namespace {

// The code point of the UTF-8 sequence at `p`, which moves past it. A byte that does not start
// a whole sequence stands for itself, one byte long.
uint32_t next_char(const char*& p) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const unsigned lead = s[0];
    const int length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
    if (length <= 1) {
        ++p;
        return lead;
    }
    uint32_t code = lead & (0x7Fu >> length);
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) {  // a "\0" ends the text here too
            ++p;
            return lead;
        }
        code = (code << 6) | (s[i] & 0x3Fu);
    }
    p += length;
    return code;
}

}  // namespace

// Names and patterns are UTF-8; "?", sets and ranges take characters, not bytes.
bool glob_match(const char* pattern, const char* text) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
            continue;
        }
        const char* after = text;
        const uint32_t c = next_char(after);
        bool matched = false;
        const char* next = pattern;
        if (*pattern == '?') {
            matched = true;
            next = pattern + 1;
        } else if (*pattern == '[') {
            const char* p = pattern + 1;
            const bool negate = *p == '!';
            if (negate) {
                ++p;
            }
            bool in_set = false;
            const char* first = p;
            while (*p != '\0' && (*p != ']' || p == first)) {
                const uint32_t low = next_char(p);
                if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
                    ++p;
                    const uint32_t high = next_char(p);
                    in_set |= low <= c && c <= high;
                } else {
                    in_set |= low == c;
                }
            }
            if (*p == ']') {
                matched = in_set != negate;
                next = p + 1;
            } else {
                matched = c == '[';  // no closing bracket: a plain '['
                next = pattern + 1;
            }
        } else if (*pattern != '\0') {
            matched = next_char(next) == c;
        }
        if (matched) {
            pattern = next;
            text = after;
        } else if (star != nullptr) {
            pattern = star + 1;
            next_char(resume);
            text = resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

}  // namespace vorel::tracer
