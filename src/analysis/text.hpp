// Small text helpers shared by the writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorel::analysis {

// The name as a terminal should show it: control characters (C0, DEL, C1) become escapes like
// Python's repr() writes them ("\n", "\x1b", "\x85"); with `folded`, ";" becomes "\x3b" too,
// since it separates the frames of a collapsed stack. Everything else is kept.
void append_printable(std::string& out, std::string_view name, bool folded = false);

// A JSON string literal, escaped as Python's json.dumps(..., ensure_ascii=False) escapes it.
void append_json_string(std::string& out, std::string_view text);

// `value` with `decimals` digits after the point ("%.*f"), with an exponent from 1e15 on
// ("1.700e+308"), or "-" when it is not finite.
void append_fixed(std::string& out, double value, int decimals);

// `text` padded with spaces on the left to `width` code points.
void append_right(std::string& out, std::string_view text, size_t width);

void append_int(std::string& out, int64_t value);

// Whole nanoseconds as microseconds with at most three decimals ("1500", "1.25").
void append_micros(std::string& out, int64_t nanos);

}  // namespace vorel::analysis
