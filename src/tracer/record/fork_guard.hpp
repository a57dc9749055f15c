// A forked child must not go on recording into logs that nobody will ever read: the recordings
// running at the fork are abandoned in the child.
#pragma once

#include <pybind11/pybind11.h>

#include "tracer/record/recording.hpp"

namespace vorel::tracer {

// Registers the guard with os.register_at_fork (through the module's _after_fork_in_child).
void install_fork_guard(pybind11::module_& module);

// Recordings between start and stop.
void guard_recording(Recording* recording);
void unguard_recording(Recording* recording) noexcept;

}  // namespace vorel::tracer
