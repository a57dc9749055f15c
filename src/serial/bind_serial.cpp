#include "module/bindings.hpp"

namespace vorel {

void register_serial(py::module_&) {}

}  // namespace vorel
