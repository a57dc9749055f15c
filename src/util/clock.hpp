// Wall-clock readings since the Unix epoch. These follow the system clock (not a monotonic
// one), so they go back when the clock is set back.
#pragma once

#include <cstdint>

namespace vorel {

uint64_t time_s();   // whole seconds
uint64_t time_ms();  // whole milliseconds
uint64_t time_us();  // whole microseconds

}  // namespace vorel
