// The text scrambler: base64, a rotation, a case swap and a substitution of a few fragments by
// emoji; every step is reversible. The Python-facing part (str in, str out) is in the bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorel {

// Scrambling, up to the substitution: the base64 of `bytes`, rotated left by a third of its
// length, with the case of every letter swapped. Empty for empty input.
std::string nemo_rotated(std::string_view bytes);

// What the substitution makes of a rotated text: how many code points, whether any fragment was
// replaced, and the largest code point that may occur.
struct NemoCount {
    size_t code_points;
    bool substituted;
    uint32_t max_code;
};
NemoCount nemo_count(std::string_view rotated);
// Writes the count.code_points code points of the substituted text.
void nemo_write(std::string_view rotated, uint32_t* out);

// Recovery: every emoji of the table put back to its fragment. From code points: false at the
// first non-ASCII one that is not in the table. From UTF-8: other characters stay as they are.
bool nemo_restore_code_points(const uint32_t* data, size_t size, std::string& out);
std::string nemo_restore_utf8(std::string_view bytes);
// Rotates the restored text back and decodes its base64 into `decoded`; false (and nothing
// decoded) when its length is not a multiple of 4.
bool nemo_decode(const std::string& restored, std::string& decoded);

}  // namespace vorel
