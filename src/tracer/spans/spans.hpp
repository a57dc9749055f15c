// The native half of `vorel.span` and `vorel.traced`: activities opened and closed by hand, each
// thread and asyncio task nesting its own in a tree they share.
#pragma once

#include <pybind11/pybind11.h>

namespace vorel::tracer {

// Adds open_span, close_span, call_traced and the OpenSpan type to the module. Must run after
// `_vorel` is imported.
void init_spans(pybind11::module_& module);

}  // namespace vorel::tracer
