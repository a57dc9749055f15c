#include "tracer/record/glob.hpp"

namespace vorel::tracer {

bool glob_match(const char* pattern, const char* text) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
            continue;
        }
        bool matched = false;
        const char* next = pattern + 1;
        if (*pattern == '?') {
            matched = true;
        } else if (*pattern == '[') {
            const char* p = pattern + 1;
            const bool negate = *p == '!';
            if (negate) {
                ++p;
            }
            bool in_set = false;
            const char* first = p;
            while (*p != '\0' && (*p != ']' || p == first)) {
                if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
                    in_set |= *p <= *text && *text <= p[2];
                    p += 3;
                } else {
                    in_set |= *p == *text;
                    ++p;
                }
            }
            if (*p == ']') {
                matched = in_set != negate;
                next = p + 1;
            } else {
                matched = *text == '[';  // no closing bracket: a plain '['
            }
        } else if (*pattern != '\0') {
            matched = *pattern == *text;
        }
        if (matched) {
            pattern = next;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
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
