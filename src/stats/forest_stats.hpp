// ForestStats: the statistics record a caller keeps beside a collection of trees.
#pragma once

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace vorel {

struct ForestStats {
    int64_t init_time_us = static_cast<int64_t>(time_us());
    int64_t dio_bytes_r = 0;
    int64_t dio_bytes_w = 0;
    int64_t sio_bytes_r = 0;
    int64_t sio_bytes_w = 0;
    int64_t nio_bytes_r = 0;
    int64_t nio_bytes_w = 0;
    int64_t overhead_us = 0;
    bool enabled = false;
    bool attach_timestamp = false;
    std::string vorel_tpl;
    bool fast_fail = false;
};

}  // namespace vorel
