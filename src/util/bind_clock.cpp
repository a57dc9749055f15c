/*
 * Gives Python the three wall-clock readings as functions without arguments.
 */
#include "module/bindings.hpp"
#include "util/clock.hpp"

namespace vorel {

void register_clocks(py::module_& m) {
    m.def("time_s", &time_s);
    m.def("time_ms", &time_ms);
    m.def("time_us", &time_us);
}

}  // namespace vorel
