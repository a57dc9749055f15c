// Number texts of the node, tree and forest formats.
//
// Writers produce exactly what Python's str.format("{}") gives; readers follow the standard
// library's stoi/stoll/stod rules (leading white space, one sign, longest numeric prefix,
// trailing junk ignored), independent of the C locale, and throw these messages:
//   std::invalid_argument "invalid stoi argument" / "invalid stoll argument" / "invalid stod
//   argument" std::out_of_range     "stoi argument out of range" / ... "stod argument out of range"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorel {

// Python's repr() of a float: shortest round-trip digits, "inf", "-inf", "nan", "-0.0", "1e-07".
void append_double(std::string& out, double value);
void append_int(std::string& out, int64_t value);
void append_uint(std::string& out, uint64_t value);

int32_t parse_int32(std::string_view text);  // stoi
// stoi over -2147483648..4294967295, stored as unsigned 32-bit ("-1" reads as 4294967295).
uint32_t parse_uint32(std::string_view text);
int64_t parse_int64(std::string_view text);  // stoll
// stod, hexadecimal forms included; subnormals read, and only overflow or a non-zero number
// that rounds to zero is out of range.
double parse_double(std::string_view text);

}  // namespace vorel
