// Module functions of the serialization area: node, tree and forest texts.
#include "module/bindings.hpp"

#include "serial/pickle.hpp"
#include "stats/forest_stats.hpp"

namespace vorel {

// Each writer's text is returned as a Python str, and each reader parses a view into the str's own
// UTF-8 cache, which stays valid because the argument is held for the whole call.
void register_serial(py::module_& m) {
    // No check for None here, unlike the two writers below: it reaches write_node_text as a null
    // pointer.
    m.def("serialize_node_",
          [](const NodeRef& node) { return py::str(write_node_text(node.get())); });
    m.def("serialize_tree_", [](const std::shared_ptr<Tree>& tree) {
        if (!tree) {
            throw py::type_error("serialize_tree_() argument must be a Tree, not None");
        }
        return py::str(write_tree_text(*tree));
    });
    // Taken as a pointer so that None arrives as null and gets this TypeError.
    m.def("serialize_forest_", [](const ForestStats* stats) {
        if (stats == nullptr) {
            throw py::type_error("serialize_forest_() argument must be a ForestStats, not None");
        }
        return py::str(write_forest_text(*stats));
    });
    m.def("deserialize_node_", [](const py::str& text) { return read_node_text(utf8_view(text)); });
    m.def("deserialize_tree_", [](const py::str& text) { return read_tree_text(utf8_view(text)); });
    m.def("deserialize_forest_",
          [](const py::str& text) { return read_forest_text(utf8_view(text)); });
}

}  // namespace vorel
