#include "module/bindings.hpp"

namespace vorel {

void register_nemo(py::module_&) {}

}  // namespace vorel
