#include "core/tree.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

// The full header, not just pytypes.h: str() below instantiates handle::cast, whose body lives in
// cast.h. Without it only link-time optimisation (Release) finds a definition.
#include <pybind11/pybind11.h>

#include "serial/pickle.hpp"
#include "views/virtual.hpp"

namespace vorel {

const std::string kZeroSpanMarker = "\t";

Tree::Tree(std::string tid_, pybind11::object extra_, bool monotonic_, int32_t capacity,
           double zin_threshold_)
    : tid(std::move(tid_)),
      extra(std::move(extra_)),
      monotonic(monotonic_),
      zin_threshold(zin_threshold_) {
    if (capacity < 0) {
        throw std::length_error("vector too long");
    }
    root = create_virtual_node();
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

void Tree::discover(std::string name, double value, const pybind11::dict& extra_) {
    NodePtr node = make_node(std::move(name), value, 0.0, extra_);
    link(node);
    stk.push_back(std::move(node));
    bump_count();
}

void Tree::finish(std::string_view name, double value, const pybind11::dict& extra_) {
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
    if (PyDict_GET_SIZE(extra_.ptr()) > 0) {
        // A dict subclass's __setitem__ may run code that changes the stack or drops the node:
        // hold the node while merging, and pop it below only if it is still the top.
        const NodePtr held = stk.back();
        // Owned references: that same code may drop them.
        PyObject* key;
        PyObject* item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(extra_.ptr(), &pos, &key, &item)) {
            auto k = pybind11::reinterpret_borrow<pybind11::object>(key);
            auto v = pybind11::reinterpret_borrow<pybind11::object>(item);
            if (PyObject_SetItem(held->extra.ptr(), k.ptr(), v.ptr()) != 0) {
                throw pybind11::error_already_set();
            }
        }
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

bool Tree::equals(const Tree& other) const {
    if (tid != other.tid || tag != other.tag || mode != other.mode || count != other.count ||
        depth != other.depth || monotonic != other.monotonic ||
        !(zin_threshold == other.zin_threshold)) {
        return false;
    }
    if (!extra.ptr() != !other.extra.ptr()) {
        return false;
    }
    if (extra.ptr() && !pybind11::str(extra).equal(pybind11::str(other.extra))) {
        return false;
    }
    // Unchecked texts: equality must also work for names the readers could not take back.
    return node_texts_equal(root, other.root);
}

}  // namespace vorel
