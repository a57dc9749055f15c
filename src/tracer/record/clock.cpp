#include "tracer/record/clock.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef VOREL_HAVE_TSC
#include <cpuid.h>
#endif

namespace vorel::tracer {

bool g_ticks_from_tsc = false;

namespace {

// Why the clock asked for by VOREL_CLOCK cannot be had; empty when it can.
std::string g_clock_refusal;

}  // namespace

namespace {

#ifdef VOREL_HAVE_TSC
// The counter is fit when it runs at a constant rate through every power state (the CPU says
// so), the system keeps time by it (so it found the counter steady and in step on all cores),
// and this process may read it.
bool tsc_is_fit() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000007u) {
        return false;
    }
    __cpuid(0x80000007u, eax, ebx, ecx, edx);
    if ((edx & (1u << 8)) == 0) {
        return false;  // not invariant
    }
    FILE* file =
        std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (file == nullptr) {
        return false;
    }
    char source[32] = {};
    const bool read = std::fgets(source, sizeof source, file) != nullptr;
    std::fclose(file);
    if (!read || std::strcmp(source, "tsc\n") != 0) {
        return false;
    }
#ifdef PR_GET_TSC
    int mode = 0;
    if (prctl(PR_GET_TSC, &mode, 0, 0, 0) == 0 && mode != PR_TSC_ENABLE) {
        return false;
    }
#endif
    return true;
}
#endif

}  // namespace

void choose_clock() {
    const char* wanted = std::getenv("VOREL_CLOCK");
    g_clock_refusal.clear();
    g_ticks_from_tsc = false;
    const bool monotonic = wanted != nullptr && std::strcmp(wanted, "monotonic") == 0;
    if (wanted != nullptr && *wanted != '\0' && !monotonic && std::strcmp(wanted, "tsc") != 0) {
        // The value as Python's repr() would show a str of it, closely enough for one line.
        std::string shown;
        for (const char* at = wanted; *at != '\0' && shown.size() < 60; ++at) {
            const auto byte = static_cast<unsigned char>(*at);
            if (byte < 0x20 || byte == 0x7f || byte == '\'' || byte == '\\') {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                shown += escape;
            } else {
                shown += static_cast<char>(byte);
            }
        }
        g_clock_refusal =
            "VOREL_CLOCK must be 'tsc' (the default) or 'monotonic', not '" + shown + "'";
        return;
    }
#ifdef VOREL_HAVE_TSC
    g_ticks_from_tsc = !monotonic && tsc_is_fit();
#endif
}

const std::string& clock_refusal() noexcept { return g_clock_refusal; }

const char* clock_name() noexcept { return g_ticks_from_tsc ? "tsc" : "monotonic"; }

ClockReading read_clocks() noexcept {
    if (!g_ticks_from_tsc) {
        const int64_t ns = monotonic_ns();
        return {ns, ns};
    }
    // The counter read just before and just after the monotonic clock, a few times; the
    // tightest pair places the clock's reading best.
    ClockReading best{0, 0};
    int64_t narrowest = INT64_MAX;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int64_t before = clock_ticks();
        const int64_t ns = monotonic_ns();
        const int64_t after = clock_ticks();
        if (after - before < narrowest) {
            narrowest = after - before;
            best = {before + (after - before) / 2, ns};
        }
    }
    return best;
}

TickScale::TickScale(ClockReading first, ClockReading second) noexcept {
    identity_ = !g_ticks_from_tsc;
    if (identity_) {
        return;
    }
    using u128 = unsigned __int128;
    span_ticks_ =
        second.ticks > first.ticks ? static_cast<uint64_t>(second.ticks - first.ticks) : 1;
    span_ns_ = second.ns > first.ns ? static_cast<uint64_t>(second.ns - first.ns) : 0;
    whole_ = span_ns_ / span_ticks_;
    fraction_ = static_cast<uint64_t>((u128(span_ns_ % span_ticks_) << 64) / span_ticks_);
}

void Checkpoints::add(ClockReading reading) {
    if (reading.ticks <= points_.back().ticks || reading.ns < points_.back().ns) {
        return;
    }
    // Room first: a failure leaves the line as it was.
    if (points_.size() == points_.capacity()) {
        points_.reserve(points_.size() * 2);
    }
    scales_.reserve(points_.capacity());
    scales_.emplace_back(points_.back(), reading);
    points_.push_back(reading);
}

int64_t Checkpoints::ns_after(int64_t ticks) {
    if (scales_.empty()) {
        return TickScale().ns_after(ticks);  // not one interval yet: only on the monotonic clock
    }
    const int64_t at = points_.front().ticks + ticks;
    // Times come mostly in order: the interval of the last one first.
    if (!(points_[last_].ticks <= at &&
          (last_ + 1 == scales_.size() || at < points_[last_ + 1].ticks))) {
        const auto next = std::upper_bound(
            points_.begin() + 1, points_.end() - 1, at,
            [](int64_t value, const ClockReading& point) { return value < point.ticks; });
        last_ = static_cast<size_t>(next - points_.begin()) - 1;
    }
    const ClockReading& from = points_[last_];
    return from.ns - points_.front().ns + scales_[last_].ns_after(at - from.ticks);
}

}  // namespace vorel::tracer
