// The Python side of the timeline columns (vorel._analysis.TimelineTracks).
#pragma once

#include <pybind11/pybind11.h>

#include "analysis/reader.hpp"

namespace vorel::analysis {

// The pass over a tree text that a Python Reader object holds (TypeError for another object).
using ReaderOf = TreeReader& (*)(pybind11::handle reader);

void register_timeline(pybind11::module_& m, ReaderOf reader_of);

}  // namespace vorel::analysis
