// Building the analysed logs into the tree, through the core's entry points.
#pragma once

#include "core/core_api.hpp"

namespace vorel::tracer {

// The core's entry points, taken when the module is imported.
extern const CoreApi* g_core;

}  // namespace vorel::tracer
