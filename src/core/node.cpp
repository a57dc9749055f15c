#include "core/node.hpp"
#include "core/walk.hpp"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorel {

uint64_t g_structure_epoch = 0;

namespace {

void check_name(const std::string& name) {
    if (name.find(',') != std::string::npos) {
        throw std::runtime_error("name cannot contain comma");
    }
}

}  // namespace

Node::Node(std::string name_, double start_, double end_, Extra extra_)
    : name(std::move(name_)), start(start_), end(end_), extra(std::move(extra_)) {
    check_name(name);
}

void release_nodes(NodeList& nodes) {
    // Children that only this subtree holds are taken apart here, one at a time, so that a
    // million-deep chain is released with a flat loop instead of a million nested destructors.
    // Their children lists are spliced into the work list: no allocation, nodes released in
    // the order they were linked.
    NodeList doomed;
    doomed.splice(doomed.end(), nodes);
    while (!doomed.empty()) {
        NodePtr node = std::move(doomed.front());
        doomed.pop_front();
        if (node.use_count() == 1 && !node->nodes.empty()) {
            doomed.splice(doomed.begin(), node->nodes);
        }
    }
}

Node::~Node() {
    if (!nodes.empty()) {
        release_nodes(nodes);
    }
}

void Node::append(NodePtr child) {
    nodes.push_back(std::move(child));
    note_structure_change();
}

void Node::add_child(const Node& source) {
    NodePtr copy = make_node(source.name, source.start, source.end, source.extra);
    copy->nodes = source.nodes;
    nodes.push_back(std::move(copy));
    note_structure_change();
}

void Node::set_children(NodeList children) {
    nodes.swap(children);
    note_structure_change();
    release_nodes(children);  // the old children
}

NodePtr make_node(std::string name, double start, double end, Extra extra) {
    return std::allocate_shared<Node>(PoolAllocator<Node>(), std::move(name), start, end,
                                      std::move(extra));
}

// Their dictionaries are made when first asked for (see extra.hpp).
NodePtr make_virtual_node() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return make_node("None", kInf, kInf, Extra());
}

NodePtr make_tmp_node() { return make_node(std::string(), 0.0, 0.0, Extra()); }

uint32_t next_walk_id() {
    static uint32_t last = 0;
    if (++last == 0) {
        ++last;  // 0 means "on no path"
    }
    return last;
}

void throw_changed_during_walk() {
    throw std::runtime_error("the tree was changed while it was being walked");
}

}  // namespace vorel
