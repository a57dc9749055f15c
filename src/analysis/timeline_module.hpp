// The Python side of the timeline columns (vorel._analysis.TimelineTracks).
#pragma once

#include <pybind11/pybind11.h>

namespace vorel::analysis {

void register_timeline(pybind11::module_& m);

}  // namespace vorel::analysis
