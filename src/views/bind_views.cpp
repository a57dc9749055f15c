// Module functions of the views area: virtual nodes, temporary objects, consolidation.
#include "module/bindings.hpp"

#include "views/virtual.hpp"

namespace vorel {

namespace {
// Python's None arrives as a null NodePtr; throwing here turns it into a TypeError before the
// pointer is dereferenced. The reference takes no ownership, so the node must stay alive while it
// is used.
const Node& require_node(const NodePtr& node) {
    if (!node) {
        throw py::type_error("expected a Node, not None");
    }
    return *node;
}
}  // namespace

void register_virtual(py::module_& m) {
    m.def("create_virtual_node_", &create_virtual_node);
    m.def("create_tmp_node", &create_tmp_node);
    m.def("create_tmp_tree", &create_tmp_tree);
    m.def(
        "is_virtual_node_", [](const NodePtr& node) { return is_virtual_node(require_node(node)); },
        "check if the node is virtual or not");
    m.def(
        "consolidate",
        [](const NodePtr& node) {
            // Called only for its None check, as consolidate takes the pointer itself.
            require_node(node);
            return consolidate(node);
        },
        "\nmerge virtual nodes into one\n");
}

}  // namespace vorel
