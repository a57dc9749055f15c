// What the analysis at the stop leaves on the logs, for the build and the tree-text writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

// Marks on the name word of a call, set when recording stops: the build discovers the call
// (kKeptBit), and the tree keeps it (kStaysBit: not dropped as a zero-span leaf in concise mode).
// Between them and the name id goes the call's span in nanoseconds, so that the text can be
// written as the calls open; a span of a second or more is kept aside (kLongSpan).
inline constexpr uint64_t kKeptBit = uint64_t(1) << 63;
inline constexpr uint64_t kStaysBit = uint64_t(1) << 62;
inline constexpr int kSpanShift = 32;
inline constexpr uint64_t kLongSpan = (uint64_t(1) << 30) - 1;
inline constexpr uint64_t kNameMask = 0xffffffffu;

inline uint32_t name_of(uint64_t word) { return static_cast<uint32_t>(word & kNameMask); }

// The end of the call whose name word is `word`, the `call`-th of `log`, opened at `start`.
inline int64_t end_of(const ThreadLog& log, uint64_t word, size_t call, int64_t start) {
    const uint64_t span = (word >> kSpanShift) & kLongSpan;
    return span == kLongSpan ? log.long_ends.at(call) : start + static_cast<int64_t>(span);
}

}  // namespace vorel::tracer
