/*
 * Checks text in one forward pass: words of pure ASCII are skipped whole, and the lead byte of any
 * other sequence fixes its length and the range of its second byte.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorel {

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const stop = p + text.size();
    while (p < stop) {
        // Runs of ASCII, the bulk of names and tree texts, eight bytes at a time.
        while (stop - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080u) != 0) {
                break;
            }
            p += 8;
        }
        if (p == stop) {
            break;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 the surrogate
            // U+D800.
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000.
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        // The length test comes first so that p[1] is not read past the end: a final E2 82 leaves
        // 2 bytes with extra at 2, and fails.
        if (static_cast<size_t>(stop - p) <= extra || p[1] < low || p[1] > high) {
            return false;
        }
        for (size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += extra + 1;
    }
    return true;
}

}  // namespace vorel
