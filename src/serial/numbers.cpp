#include "serial/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vorel {

// ---------------------------------------------------------------------------------------------
// Writing

void append_int(std::string& out, int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_uint(std::string& out, uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";  // Python prints every NaN this way, whatever its sign bit
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest digits that read back to the same double, as d.ddde[+-]xx; then laid out
    // the way Python's repr() does: exponent form when the decimal exponent is below -4 or
    // at least 16, fixed form otherwise ("1e-05", "0.0001", "1e+16", "1000000000000000.0").
    char sci[32];
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    const char* const stop = result.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int n_digits = 0;
    for (; p < stop && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[n_digits++] = *p;
        }
    }
    ++p;  // 'e'
    const bool negative_exp = *p == '-';
    ++p;  // sign
    int exponent = 0;
    for (; p < stop; ++p) {
        exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exp) {
        exponent = -exponent;
    }

    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n_digits > 1) {
            out += '.';
            out.append(digits + 1, static_cast<size_t>(n_digits - 1));
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        append_int(out, magnitude);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<size_t>(n_digits));
        return;
    }
    const int int_digits = exponent + 1;
    if (n_digits <= int_digits) {
        out.append(digits, static_cast<size_t>(n_digits));
        out.append(static_cast<size_t>(int_digits - n_digits), '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<size_t>(int_digits));
        out += '.';
        out.append(digits + int_digits, static_cast<size_t>(n_digits - int_digits));
    }
}

// ---------------------------------------------------------------------------------------------
// Reading: the rules of strtol/strtod as stoi, stoll and stod apply them (leading white space,
// one sign, the longest number that can be read, anything after it ignored), without their
// locale dependence and with our own, fixed messages.

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Steps over leading white space and one sign, as strtoll and strtod do.
const char* skip_space_and_sign(const char* p, const char* stop, bool& negative) {
    while (p < stop && is_c_space(*p)) {
        ++p;
    }
    if (p < stop && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    return p;
}

enum class IntStatus { ok, invalid, out_of_range };

// Reads a decimal integer the way strtoll does; out of range when it does not fit int64.
IntStatus read_integer(std::string_view text, int64_t& value) {
    const char* const stop = text.data() + text.size();
    bool negative = false;
    const char* p = skip_space_and_sign(text.data(), stop, negative);
    if (p == stop || !is_digit(*p)) {
        return IntStatus::invalid;
    }
    // Accumulate the magnitude as unsigned; every digit is consumed even past an overflow.
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; p < stop && is_digit(*p); ++p) {
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (!overflow) {
            if (magnitude > (limit - digit) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
        }
    }
    if (overflow || (!negative && magnitude == limit)) {
        return IntStatus::out_of_range;
    }
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return IntStatus::ok;
}

int64_t read_integer_or_throw(std::string_view text, const char* invalid, const char* range) {
    int64_t value = 0;
    switch (read_integer(text, value)) {
        case IntStatus::ok:
            return value;
        case IntStatus::invalid:
            throw std::invalid_argument(invalid);
        case IntStatus::out_of_range:
            break;
    }
    throw std::out_of_range(range);
}

constexpr const char* kStoiInvalid = "invalid stoi argument";
constexpr const char* kStoiRange = "stoi argument out of range";

}  // namespace

int32_t parse_int32(std::string_view text) {
    const int64_t value = read_integer_or_throw(text, kStoiInvalid, kStoiRange);
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range(kStoiRange);
    }
    return static_cast<int32_t>(value);
}

uint32_t parse_uint32(std::string_view text) {
    // The writers put unsigned fields up to 4294967295; negative values down to the signed
    // 32-bit minimum keep reading as their two's complement, "-1" as 4294967295.
    const int64_t value = read_integer_or_throw(text, kStoiInvalid, kStoiRange);
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<uint32_t>::max()) {
        throw std::out_of_range(kStoiRange);
    }
    return static_cast<uint32_t>(value);
}

int64_t parse_int64(std::string_view text) {
    return read_integer_or_throw(text, "invalid stoll argument", "stoll argument out of range");
}

double parse_double(std::string_view text) {
    const char* const stop = text.data() + text.size();
    bool negative = false;
    const char* p = skip_space_and_sign(text.data(), stop, negative);
    // from_chars takes its own '-', which would let a second sign through.
    if (p == stop || *p == '-' || *p == '+') {
        throw std::invalid_argument("invalid stod argument");
    }
    double value = 0.0;
    std::from_chars_result result{p, std::errc::invalid_argument};
    if (stop - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        (is_hex_digit(p[2]) || (p[2] == '.' && stop - p > 3 && is_hex_digit(p[3])))) {
        result = std::from_chars(p + 2, stop, value, std::chars_format::hex);
    } else {
        // "0x" not followed by a hexadecimal digit reads as the "0" alone, like strtod.
        result = std::from_chars(p, stop, value, std::chars_format::general);
    }
    // std::from_chars reports out of range only for overflow and for a non-zero number that
    // rounds to zero; subnormal results are returned as they are.
    if (result.ec == std::errc::result_out_of_range) {
        throw std::out_of_range("stod argument out of range");
    }
    if (result.ec != std::errc()) {
        throw std::invalid_argument("invalid stod argument");
    }
    return negative ? -value : value;
}

}  // namespace vorel
