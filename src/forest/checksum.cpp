#include "forest/checksum.hpp"

#include <array>
#include <cstring>

namespace vorel::forest {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t crc32c_table(const unsigned char* p, size_t size, uint32_t crc) {
    for (size_t i = 0; i < size; ++i) {
        crc = kTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOREL_CRC32C_SSE42 1

// The register update of the instruction, without the inversions before and after: over bytes
// M from register r it gives r * x^(8|M|) + M * x^32 (mod P), so the update of A B from r is
// that of A shifted by |B| bytes plus that of B from 0. Three streams of kStripe bytes run side
// by side (the instruction takes three cycles but starts one every cycle) and are joined with
// two multiplications.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42_serial(const unsigned char* p, size_t size,
                                                               uint32_t crc) {
    uint64_t wide = crc;
    for (; size >= 8; size -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        wide = __builtin_ia32_crc32di(wide, word);
    }
    auto narrow = static_cast<uint32_t>(wide);
    for (; size > 0; --size, ++p) {
        narrow = __builtin_ia32_crc32qi(narrow, *p);
    }
    return narrow;
}

constexpr size_t kStripe = 1024;

// a * b mod P, both in the reflected order of the register (x^0 is the top bit).
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1u) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes) mod P: the register of x^0 run over that many zero bytes.
uint32_t shift_of(size_t bytes) {
    static const unsigned char zeros[kStripe] = {};
    uint32_t shift = 1u << 31;
    for (; bytes >= kStripe; bytes -= kStripe) {
        shift = crc32c_sse42_serial(zeros, kStripe, shift);
    }
    return crc32c_sse42_serial(zeros, bytes, shift);
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const unsigned char* p, size_t size,
                                                        uint32_t crc) {
    if (size >= 3 * kStripe) {
        static const uint32_t one_stripe = shift_of(kStripe);
        static const uint32_t two_stripes = shift_of(2 * kStripe);
        for (; size >= 3 * kStripe; size -= 3 * kStripe, p += 3 * kStripe) {
            uint64_t a = crc;
            uint64_t b = 0;
            uint64_t c = 0;
            for (size_t at = 0; at < kStripe; at += 8) {
                uint64_t words[3];
                std::memcpy(&words[0], p + at, 8);
                std::memcpy(&words[1], p + kStripe + at, 8);
                std::memcpy(&words[2], p + 2 * kStripe + at, 8);
                a = __builtin_ia32_crc32di(a, words[0]);
                b = __builtin_ia32_crc32di(b, words[1]);
                c = __builtin_ia32_crc32di(c, words[2]);
            }
            crc = multiply_mod_p(static_cast<uint32_t>(a), two_stripes) ^
                  multiply_mod_p(static_cast<uint32_t>(b), one_stripe) ^ static_cast<uint32_t>(c);
        }
    }
    return crc32c_sse42_serial(p, size, crc);
}
#endif

}  // namespace

uint32_t crc32c(const void* data, size_t size, uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#ifdef VOREL_CRC32C_SSE42
    static const bool has_sse42 = __builtin_cpu_supports("sse4.2");
    crc = has_sse42 ? crc32c_sse42(p, size, crc) : crc32c_table(p, size, crc);
#else
    crc = crc32c_table(p, size, crc);
#endif
    return ~crc;
}

}  // namespace vorel::forest
