#include "core/tree.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vorel {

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

void Tree::link(const NodeRef& node) {
    if (stk.empty()) {
        root = node;
    } else {
        stk.back()->append(*node);
    }
}

void Tree::discover(std::string_view name, double value, PyObjectRef extra_) {
    discover(node_name(name), value, extra_);
}

void Tree::discover(NameRef name, double value, PyObjectRef extra_) {
    if (stk.size() == stk.capacity()) {
        stk.reserve(stk.size() * 2 + 16);  // before linking, so that the push cannot fail
    }
    NodeRef node = Node::make(std::move(name), value, 0.0, Extra::borrowed(extra_));
    link(node);
    stk.push_back(std::move(node));
    bump_count();
}

void Tree::finish(std::string_view name, double value, PyObjectRef extra_) {
    if (stk.empty() || stk.back()->name() != name) {
        const char* top_name = stk.empty() ? "" : stk.back()->name_c_str();
        std::printf("\U0001F480 debug info: %zu, %s, %.*s\n", stk.size(), top_name,
                    static_cast<int>(name.size()), name.data());
        std::fflush(stdout);
        throw std::runtime_error("stk should be non-empty and name should match!");
    }
    close_top(value, extra_);
}

void Tree::finish_top(double value) {
    if (stk.empty()) {
        throw std::runtime_error("stk should be non-empty and name should match!");
    }
    close_top(value, nullptr);
}

void Tree::close_top(double value, PyObjectRef extra_) {
    Node& top = *stk.back();
    if (mode == 0 && zin_threshold > std::abs(value - top.start) && !top.has_children()) {
        // Renamed as it always was, then unlinked from the new top: in constant time, as the
        // newest child, unless Python code linked other children after it meanwhile.
        top.set_name(zero_span_marker());
        const NodeRef dropped = std::move(stk.back());
        stk.pop_back();
        if (!stk.empty()) {
            stk.back()->unlink_child(*dropped);
        }
        return;
    }
    top.end = value;
    if (extra_ != nullptr && dict_size(extra_) > 0) {
        // A dict subclass's __setitem__ may run code that changes the stack or drops the node:
        // hold the node while merging, and pop it below only if it is still the top.
        const NodeRef held = stk.back();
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

bool Tree::add_node(const NodeRef& node) {
    if (!node || zin_threshold > node->span()) {
        return false;
    }
    link(node);
    bump_count();
    return true;
}

}  // namespace vorel
