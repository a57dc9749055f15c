// The recorder's clock.
//
// The hook reads a clock twice per call, so the cheapest good clock is used: the CPU's
// time-stamp counter where it ticks at one constant rate on every core and the system keeps its
// own time by it, else the monotonic clock itself. A recording reads both clocks together when
// it starts and when it stops, and turns counter readings ("ticks") into nanoseconds of the
// monotonic clock along the straight line through those two points; on the monotonic clock
// ticks are nanoseconds already and nothing is converted.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define VOREL_HAVE_TSC 1
#endif

namespace vorel::tracer {

// Nanoseconds of the system's monotonic clock (the one time.monotonic reads).
inline int64_t monotonic_ns() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Seconds of a time in nanoseconds, as time.monotonic computes them: the double nearest to it.
inline double seconds_of_ns(int64_t ns) noexcept { return static_cast<double>(ns) / 1e9; }

// Whether ticks come from the time-stamp counter; chosen once, by choose_clock().
extern bool g_ticks_from_tsc;

// Picks the clock for every recording to come: the time-stamp counter when it is fit for the
// purpose and the environment variable VOREL_CLOCK is not "monotonic". Only while no recording
// runs (the tracer module calls it once, when imported). Any other value of VOREL_CLOCK than
// "tsc", "monotonic" or "" is refused: clock_refusal() says so, and recordings are not made.
void choose_clock();
// Why no recording may be made with the clock VOREL_CLOCK asks for; empty when it may.
const std::string& clock_refusal() noexcept;
// "tsc" or "monotonic".
const char* clock_name() noexcept;

// A reading of the recorder's clock.
inline int64_t clock_ticks() noexcept {
#ifdef VOREL_HAVE_TSC
    if (g_ticks_from_tsc) {
        return static_cast<int64_t>(__rdtsc());
    }
#endif
    return monotonic_ns();
}

// Both clocks read at one moment.
struct ClockReading {
    int64_t ticks;
    int64_t ns;
};
ClockReading read_clocks() noexcept;

// Turns ticks after a first reading into nanoseconds after it, along the line through the
// first and a second reading: exact at both, and the floor of the line's value in between.
class TickScale {
public:
    TickScale() = default;
    TickScale(ClockReading first, ClockReading second) noexcept;

    // Nanoseconds after the first reading of `ticks` after it; 0 for a negative count.
    int64_t ns_after(int64_t ticks) const noexcept {
        if (identity_) {
            return ticks;
        }
        if (ticks <= 0) {
            return 0;
        }
        using u128 = unsigned __int128;
        const auto t = static_cast<uint64_t>(ticks);
        // whole_ + fraction_ / 2^64 falls short of the slope by less than 2^-64, so this is
        // the floor or one below it.
        const u128 low = u128(t) * whole_ + ((u128(t) * fraction_) >> 64);
        if (low >= u128(INT64_MAX)) {
            return INT64_MAX;  // some 292 years: a count that no clock reached
        }
        auto ns = static_cast<uint64_t>(low);
        if (u128(ns + 1) * span_ticks_ <= u128(t) * span_ns_) {
            ++ns;
        }
        return static_cast<int64_t>(ns);
    }

private:
    bool identity_ = true;
    uint64_t span_ticks_ = 1;
    uint64_t span_ns_ = 1;
    uint64_t whole_ = 1;
    uint64_t fraction_ = 0;
};

// Nanoseconds after the first reading of a time in ticks, along the line through readings of
// both clocks taken as the recording goes (at each window and at the stop): exact at each of
// them, and increasing.
class Checkpoints {
public:
    explicit Checkpoints(ClockReading first) { points_.push_back(first); }
    void add(ClockReading reading);
    // `ticks` counted from the first reading.
    int64_t ns_after(int64_t ticks);

private:
    std::vector<ClockReading> points_;
    std::vector<TickScale> scales_;  // scales_[i]: from points_[i] to points_[i + 1]
    size_t last_ = 0;
};

}  // namespace vorel::tracer
