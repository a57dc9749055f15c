/*
 * Defines a registration step that leaves the Python module it receives unchanged.
 */
#include "module/bindings.hpp"

namespace vorel {

void register_forest_stats(py::module_&) {}

}  // namespace vorel
