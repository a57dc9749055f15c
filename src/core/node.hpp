// Node: one interval of the n-ary interval tree.
//
// A recorded activity costs 64 bytes: the node (48) and one cell (16) in its parent's children
// list; its name is interned and shared with every node of that name.
//
// Ownership. A node counts its holders itself (`Ref`): its Python object, every cell that
// lists it as a child, a tree's root and each stack entry. It dies with its last holder, and a
// dying node releases its subtree without recursing once per level, so a million-deep chain
// goes like a short one.
//
// Children. A node may be the child of several nodes, or several times the child of one, so
// the children list is made of cells {child, next}, one per occurrence, kept newest first:
// appending and unlinking the newest child take constant time. Walks visit children oldest
// first (see walk.hpp). Lists never hold empty references.
//
// Marks. Two bits of the holder count are scratch marks for walks (on the current path) and
// for the garbage collector's traversal; a walk that sets them clears them before it returns,
// and no Python code runs while any is set.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/extra.hpp"
#include "core/name.hpp"

namespace vorel {

class Node;

// Intrusive counted reference, the holder of nodes everywhere (the bindings' holder too).
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    // Holds `object` (adds one holder).
    Ref(T* object) : object_(object) {  // NOLINT: implicit, as the bindings need
        if (object_) {
            object_->retain();
        }
    }
    Ref(const Ref& other) : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(const Ref& other) {
        Ref(other).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref(static_cast<Ref&&>(other)).swap(*this);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        T* object = object_;
        object_ = nullptr;
        if (object) {
            object->release();
        }
    }
    void swap(Ref& other) noexcept {
        T* object = object_;
        object_ = other.object_;
        other.object_ = object;
    }
    T* get() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool operator==(const Ref& other) const noexcept { return object_ == other.object_; }
    bool operator!=(const Ref& other) const noexcept { return object_ != other.object_; }

private:
    T* object_ = nullptr;
};

using NodeRef = Ref<Node>;

// One occurrence of a child in a children list.
struct ChildCell {
    Node* child;  // one holder of the child
    ChildCell* next;
};

class Node {
public:
    // Throws std::runtime_error("name cannot contain comma") for a name holding ','.
    static NodeRef make(std::string_view name, double start, double end, Extra extra);
    // A node with an already interned name; no comma check.
    static NodeRef make(NameRef name, double start, double end, Extra extra);

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    std::string_view name() const noexcept { return name_.view(); }
    const char* name_c_str() const noexcept { return name_.c_str(); }
    const NameRef& name_ref() const noexcept { return name_; }
    void set_name(NameRef name) noexcept { name_ = static_cast<NameRef&&>(name); }
    void set_name(std::string_view name) { name_ = intern(name); }

    double span() const { return end - start; }

    // Children, oldest first: `children()` as a list, `for_each_child` without one.
    bool has_children() const noexcept { return newest_ != nullptr; }
    bool has_one_child() const noexcept { return newest_ != nullptr && newest_->next == nullptr; }
    size_t child_count() const noexcept;
    std::vector<NodeRef> children() const;
    // The list as stored, newest first.
    const ChildCell* newest_cell() const noexcept { return newest_; }
    // The first child ever linked that is still linked; the node must have children.
    Node* oldest_child() const noexcept;

    // Links the very node given as the newest child (no copy, no cycle check).
    void append(Node& child);
    // Links a shallow copy: own name/bounds, nid 0, shared dictionary and children.
    void add_child(Node& source);
    // Replaces the children by the given nodes, oldest first; none may be empty.
    void set_children(const std::vector<NodeRef>& children);
    // Unlinks `child`: only the newest cell when that lists it (constant time), otherwise every
    // cell that lists it.
    void unlink_child(const Node& child);

    // Holder count and walk marks (see the header comment).
    void retain();
    void release() noexcept;
    bool is_shared() const noexcept { return (refs_ & kCountMask) > 1; }
    uint32_t holders() const noexcept { return refs_ & kCountMask; }
    static constexpr uint32_t kMarkA = 1u << 31;
    static constexpr uint32_t kMarkB = 1u << 30;
    bool marked(uint32_t mark) const noexcept { return (refs_ & mark) != 0; }
    void set_mark(uint32_t mark) noexcept { refs_ |= mark; }
    void clear_mark(uint32_t mark) noexcept { refs_ &= ~mark; }

private:
    Node(NameRef name, double start, double end, Extra extra) noexcept;
    ~Node() = default;
    static constexpr uint32_t kCountMask = kMarkB - 1;
    friend void destroy_nodes(Node* dead) noexcept;

    uint32_t refs_ = 0;

public:
    uint32_t nid = 0;

private:
    NameRef name_;

public:
    double start;
    double end;
    Extra extra;

private:
    ChildCell* newest_ = nullptr;
};

static_assert(sizeof(ChildCell) == 16, "a child link costs 16 bytes");
static_assert(sizeof(Node) == 48, "a node costs 48 bytes");

// The interned name for a node; std::runtime_error("name cannot contain comma") for a name
// holding ',', since the comma separates the fields of the node text.
NameRef node_name(std::string_view bytes);

// A virtual node: name "None", both bounds +inf, nid 0, a dictionary of its own, no children.
NodeRef make_virtual_node();
// A temporary node: empty name, bounds 0.0, nid 0, a dictionary of its own, no children.
NodeRef make_tmp_node();
// The names the core gives: "None" (virtual nodes) and "\t" (dropped zero-span nodes).
const NameRef& virtual_name();
const NameRef& zero_span_marker();

}  // namespace vorel
