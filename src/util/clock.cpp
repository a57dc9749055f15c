#include "util/clock.hpp"

#include <chrono>
#include <ratio>

namespace vorel {

namespace {

// One reading of the system clock in 100-ns ticks; each unit is a truncating division of it,
// so every function reads the clock on its own.
int64_t now_ticks() {
    using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint64_t time_s() { return static_cast<uint64_t>(now_ticks() / 10000000); }
uint64_t time_ms() { return static_cast<uint64_t>(now_ticks() / 10000); }
uint64_t time_us() { return static_cast<uint64_t>(now_ticks() / 10); }

}  // namespace vorel
