// The text scrambler: base64, rotation, case swap and a few fish, all reversible.
#include "views/nemo.hpp"

#include <array>
#include <cstring>

namespace vorel {

namespace {

struct NemoEntry {
    std::string_view key;    // ASCII fragment of base64 text
    std::string_view value;  // the UTF-8 of `code`
    char32_t code;           // one code point outside the BMP, so never found in ASCII text
};

// In ascending byte order of the keys. No character occurs in two keys, and none is special in
// regular expressions or replacement formats, so replacing every key in one left-to-right pass
// gives exactly what replacing them one after another would give.
constexpr std::array<NemoEntry, 4> kNemoTable{{
    {"/", "\U0001F420", U'\U0001F420'},   // tropical fish
    {"0", "\U0001F41F", U'\U0001F41F'},   // fish
    {"9", "\U0001F421", U'\U0001F421'},   // blowfish
    {"==", "\U0001F988", U'\U0001F988'},  // shark
}};

constexpr bool keys_share_no_character() {
    for (size_t a = 0; a < kNemoTable.size(); ++a) {
        for (size_t b = a + 1; b < kNemoTable.size(); ++b) {
            for (char x : kNemoTable[a].key) {
                for (char y : kNemoTable[b].key) {
                    if (x == y) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
static_assert(keys_share_no_character(), "the one-pass replacement needs disjoint keys");

constexpr bool in_ascending_order() {
    for (size_t i = 1; i < kNemoTable.size(); ++i) {
        if (!(kNemoTable[i - 1].key < kNemoTable[i].key)) {
            return false;
        }
    }
    return true;
}
static_assert(in_ascending_order(), "the table is kept in ascending key order");

constexpr char kNoKey = -1;
// Marks a byte that starts the two-character key, so that the next byte decides.
constexpr char32_t kPairStart = 0xFFFFFFFF;

// Lookups derived from the table, built before the module's init runs.
struct NemoLookups {
    // Code point that each byte of the scrambled base64 text is written as, or kPairStart.
    std::array<char32_t, 256> out_code{};
    char pair_first = kNoKey;
    char pair_second = kNoKey;
    char32_t pair_code = 0;
    char32_t max_code = 0;
    // Case-swapped alphabet: encoding with it is encoding and then swapping the case.
    std::array<char, 64> swapped_alphabet{};
    // The two characters of every 12-bit value, so that one lookup encodes half a group.
    std::array<std::array<char, 2>, 4096> swapped_pairs{};
    // Value of each byte after the case swap: alphabet value, 0 for '=', 64 for anything else.
    std::array<uint8_t, 256> swapped_value{};

    NemoLookups() {
        for (int b = 0; b < 256; ++b) {
            out_code[b] = static_cast<char32_t>(b);
        }
        for (const NemoEntry& entry : kNemoTable) {
            max_code = entry.code > max_code ? entry.code : max_code;
            if (entry.key.size() == 1) {
                out_code[static_cast<unsigned char>(entry.key[0])] = entry.code;
            } else {
                pair_first = entry.key[0];
                pair_second = entry.key[1];
                pair_code = entry.code;
                out_code[static_cast<unsigned char>(pair_first)] = kPairStart;
            }
        }
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        swapped_value.fill(64);
        for (int i = 0; i < 64; ++i) {
            const char swapped = swap_case(alphabet[i]);
            swapped_alphabet[i] = swapped;
            swapped_value[static_cast<unsigned char>(swapped)] = static_cast<uint8_t>(i);
        }
        swapped_value['='] = 0;
        for (int v = 0; v < 4096; ++v) {
            swapped_pairs[v] = {swapped_alphabet[v >> 6], swapped_alphabet[v & 63]};
        }
    }

    static char swap_case(char c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        return letter ? static_cast<char>(c ^ 32) : c;
    }
};

const NemoLookups kLookups;

// Base64 (RFC 4648, padded) of `in` with the case of every letter swapped, into `out`, which
// holds 4 * ceil(size / 3) bytes.
void encode_swapped(const unsigned char* in, size_t size, char* out) {
    const char* abc = kLookups.swapped_alphabet.data();
    const auto& pairs = kLookups.swapped_pairs;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, pairs[v >> 12].data(), 2);
        std::memcpy(out + 2, pairs[v & 4095].data(), 2);
        out += 4;
    }
    if (size - i == 1) {
        const uint32_t v = uint32_t{in[i]} << 16;
        out[0] = abc[v >> 18];
        out[1] = abc[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (size - i == 2) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out[0] = abc[v >> 18];
        out[1] = abc[(v >> 12) & 63];
        out[2] = abc[(v >> 6) & 63];
        out[3] = '=';
    }
}

}  // namespace

std::string nemo_rotated(std::string_view in) {
    const size_t length = (in.size() + 2) / 3 * 4;
    if (length == 0) {
        return std::string();
    }
    std::string encoded(length, '\0');
    encode_swapped(reinterpret_cast<const unsigned char*>(in.data()), in.size(), encoded.data());
    // Rotate left by a third of the length.
    const size_t k = length / 3;
    std::string rotated;
    rotated.reserve(length);
    rotated.append(encoded, k, std::string::npos).append(encoded, 0, k);
    return rotated;
}

NemoCount nemo_count(std::string_view rotated) {
    // The two-character key is found the way nemo_write finds it: left to right, no overlaps.
    const char* r = rotated.data();
    const char* const r_end = r + rotated.size();
    size_t pairs = 0;
    for (const char* p = r; (p = static_cast<const char*>(
                                 std::memchr(p, kLookups.pair_first, r_end - p))) != nullptr;) {
        if (p + 1 < r_end && p[1] == kLookups.pair_second) {
            ++pairs;
            p += 2;
        } else {
            p += 1;
        }
    }
    bool replaced = pairs > 0;
    for (const NemoEntry& entry : kNemoTable) {
        replaced =
            replaced || (entry.key.size() == 1 && std::memchr(r, entry.key[0], rotated.size()));
    }
    return NemoCount{rotated.size() - pairs, replaced, static_cast<uint32_t>(kLookups.max_code)};
}

void nemo_write(std::string_view rotated, uint32_t* out) {
    const auto& out_code = kLookups.out_code;
    const size_t length = rotated.size();
    const char* r = rotated.data();
    for (size_t j = 0; j < length;) {
        const unsigned char c = static_cast<unsigned char>(r[j]);
        const char32_t code = out_code[c];
        if (code != kPairStart) {
            *out++ = code;
            j += 1;
        } else if (j + 1 < length && r[j + 1] == kLookups.pair_second) {
            *out++ = kLookups.pair_code;
            j += 2;
        } else {
            *out++ = c;
            j += 1;
        }
    }
}

namespace {

// The key that `code` stands for, or nullptr when `code` is not one of the table's values.
const std::string_view* key_of(uint32_t code) {
    for (const NemoEntry& entry : kNemoTable) {
        if (entry.code == code) {
            return &entry.key;
        }
    }
    return nullptr;
}

}  // namespace

bool nemo_restore_code_points(const uint32_t* data, size_t size, std::string& out) {
    out.resize(size + 16);
    size_t o = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint32_t code = data[i];
        if (code < 128) {
            out[o++] = static_cast<char>(code);
            continue;
        }
        const std::string_view* key = key_of(code);
        if (key == nullptr) {
            return false;
        }
        if (o + key->size() + (size - i) > out.size()) {
            out.resize(out.size() * 2);
        }
        std::memcpy(&out[o], key->data(), key->size());
        o += key->size();
    }
    out.resize(o);
    return true;
}

std::string nemo_restore_utf8(std::string_view bytes) {
    std::string out;
    // Other characters stay as their UTF-8 bytes (the decoder then reads them as non-base64).
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) == 0xF0 && i + 4 <= bytes.size()) {
            bool matched = false;
            for (const NemoEntry& entry : kNemoTable) {
                if (bytes.compare(i, 4, entry.value) == 0) {
                    out.append(entry.key);
                    matched = true;
                    break;
                }
            }
            if (matched) {
                i += 4;
                continue;
            }
        }
        out.push_back(bytes[i]);
        ++i;
    }
    return out;
}

bool nemo_decode(const std::string& restored, std::string& decoded) {
    const size_t n = restored.size();
    decoded.clear();
    if (n % 4 != 0) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    // Rotate right by a third of the length.
    const size_t k = n / 3;
    std::string rotated;
    rotated.reserve(n);
    rotated.append(restored, n - k, std::string::npos).append(restored, 0, n - k);

    size_t out_size = n / 4 * 3;
    out_size -= rotated[n - 1] == '=';
    out_size -= rotated[n - 2] == '=';
    decoded.assign(out_size, '\0');
    const auto& value = kLookups.swapped_value;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(rotated.data());
    // A value of 64 (a byte outside the alphabet) carries into the neighbouring bits.
    auto group = [&](size_t i) {
        return (uint32_t{value[in[i]]} << 18) + (uint32_t{value[in[i + 1]]} << 12) +
               (uint32_t{value[in[i + 2]]} << 6) + value[in[i + 3]];
    };
    char* out = decoded.data();
    // Every group but the last has room for all three of its bytes.
    for (size_t i = 0; i + 4 < n; i += 4) {
        const uint32_t v = group(i);
        out[0] = static_cast<char>((v >> 16) & 0xFF);
        out[1] = static_cast<char>((v >> 8) & 0xFF);
        out[2] = static_cast<char>(v & 0xFF);
        out += 3;
    }
    const uint32_t last = group(n - 4);
    const char tail[3] = {static_cast<char>((last >> 16) & 0xFF),
                          static_cast<char>((last >> 8) & 0xFF), static_cast<char>(last & 0xFF)};
    for (int b = 0; out < decoded.data() + out_size; ++b) {
        *out++ = tail[b];
    }
    return true;
}

}  // namespace vorel
