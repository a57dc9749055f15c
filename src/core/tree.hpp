// Tree: an n-ary interval tree built activity by activity, plus the stack of open activities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.hpp"

namespace vorel {

struct Tree {
    std::string tid;
    std::string tag;
    NodeRef root;
    std::vector<NodeRef> stk;
    Extra extra;
    int32_t mode = 0;
    int32_t count = 0;
    uint32_t depth = 1;
    bool monotonic = true;
    double zin_threshold = 1e-7;

    // Throws std::length_error("vector too long") for a negative capacity.
    Tree(std::string tid, Extra extra, bool monotonic, int32_t capacity, double zin_threshold);

    // `extra` is the caller's dictionary: discover keeps a reference to it, finish merges it into
    // the finished node's dictionary (PythonError when a write into that fails).
    // A name with a comma is refused (std::runtime_error) before the tree changes.
    void discover(std::string_view name, double value, PyObjectRef extra);
    // The same with a name interned by the caller, which vouches that it holds no comma.
    void discover(NameRef name, double value, PyObjectRef extra);
    void finish(std::string_view name, double value, PyObjectRef extra);
    // finish of the top, whatever its name, with nothing to merge. Throws std::runtime_error
    // when the stack is empty.
    void finish_top(double value);

    bool add_node(const NodeRef& node);
    bool is_valid() const { return root && !stk.empty(); }
    const NodeRef& get_root() const { return root; }
    void non_mono() { monotonic = false; }

    // Adds one to `count`, wrapping like the 32-bit counter it is.
    void bump_count() { count = static_cast<int32_t>(static_cast<uint32_t>(count) + 1u); }

private:
    void link(const NodeRef& node);
    // Closes or drops the stack's top (there is one); `extra` may be null.
    void close_top(double value, PyObjectRef extra);
};

}  // namespace vorel
