// The module entry: attributes first, then every area registers its names in the fixed order.
#include "module/bindings.hpp"

#include "core/core_api.hpp"

PYBIND11_MODULE(_vorel, m) {
    m.attr("__doc__") =
        "\n    Vorel (A Interval Tree Library for structural time series data)\n\n"
        "    Vorel is a high performance nary Interval Tree library designed for structural "
        "time series data.\n\n    ";
    m.attr("__version__") = "0.0.4";
    m.attr("__author__") = "The vorel developers";
    m.attr("__date__") = "2021-06-01";
    m.attr("__credits__") = "The vorel developers and contributors";

    vorel::register_forest_stats(m);
    vorel::register_tree(m);
    vorel::register_node(m);
    vorel::register_nemo(m);
    vorel::register_virtual(m);
    vorel::register_clocks(m);
    vorel::register_serial(m);
    vorel::register_py_helpers(m);
    vorel::register_uuid(m);

    // For the package's other native modules; adds no name to the module.
    py::set_shared_data(vorel::kCoreApiKey, const_cast<vorel::CoreApi*>(&vorel::core_api()));
}
