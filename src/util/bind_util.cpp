/*
 * Registration functions that add nothing to the module they receive.
 */
#include "module/bindings.hpp"

namespace vorel {

void register_py_helpers(py::module_&) {}
void register_uuid(py::module_&) {}

}  // namespace vorel
