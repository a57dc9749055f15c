#include "core/tree.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vorel {

const std::string kZeroSpanMarker = "\t";

Tree::Tree(std::string tid_, Extra extra_, bool monotonic_, int32_t capacity, double zin_threshold_)
    : tid(std::move(tid_)),
      extra(std::move(extra_)),
      monotonic(monotonic_),
      zin_threshold(zin_threshold_) {
    if (capacity < 0) {
        throw std::length_error("vector too long");
    }
    root = make_virtual_node();
    stk.reserve(static_cast<size_t>(capacity));
    stk.push_back(root);
}

void Tree::link(NodePtr node) {
    if (stk.empty()) {
        root = std::move(node);
    } else {
        stk.back()->append(std::move(node));
    }
}

void Tree::discover(std::string name, double value, PyObjectRef extra_) {
    NodePtr node = make_node(std::move(name), value, 0.0, Extra::borrowed(extra_));
    link(node);
    stk.push_back(std::move(node));
    bump_count();
}

void Tree::finish(std::string_view name, double value, PyObjectRef extra_) {
    if (stk.empty() || stk.back()->name != name) {
        const char* top_name = stk.empty() ? "" : stk.back()->name.c_str();
        std::printf("\U0001F480 debug info: %zu, %s, %.*s\n", stk.size(), top_name,
                    static_cast<int>(name.size()), name.data());
        std::fflush(stdout);
        throw std::runtime_error("stk should be non-empty and name should match!");
    }
    Node& top = *stk.back();
    if (mode == 0 && zin_threshold > std::abs(value - top.start) && top.nodes.empty()) {
        top.name = kZeroSpanMarker;
        stk.pop_back();  // `top` may die below, once unlinked from its parent
        if (!stk.empty()) {
            stk.back()->nodes.remove_if(
                [](const NodePtr& child) { return child->name == kZeroSpanMarker; });
            note_structure_change();
        }
        return;
    }
    top.end = value;
    if (dict_size(extra_) > 0) {
        // A dict subclass's __setitem__ may run code that changes the stack or drops the node:
        // hold the node while merging, and pop it below only if it is still the top.
        const NodePtr held = stk.back();
        held->extra.merge_from(extra_);
        if (stk.empty() || stk.back() != held) {
            throw std::runtime_error("stk was changed while extra was merged");
        }
    }
    if (depth < stk.size()) {
        depth = static_cast<uint32_t>(stk.size());
    }
    stk.pop_back();
}

bool Tree::add_node(NodePtr node) {
    if (!node || zin_threshold > node->span()) {
        return false;
    }
    link(std::move(node));
    bump_count();
    return true;
}

}  // namespace vorel
