#include "core/node.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/pool.hpp"

namespace vorel {

namespace {

using NodePool = BlockPool<sizeof(Node)>;
using CellPool = BlockPool<sizeof(ChildCell)>;

ChildCell* new_cell(Node& child, ChildCell* next) {
    child.retain();  // first: it may refuse (too many holders)
    ChildCell* cell;
    try {
        cell = static_cast<ChildCell*>(CellPool::allocate());
    } catch (...) {
        child.release();
        throw;
    }
    cell->child = &child;
    cell->next = next;
    return cell;
}

// Frees the cells of a list that was taken off its node, releasing each child, newest first.
void release_cells(ChildCell* cell) noexcept {
    while (cell != nullptr) {
        ChildCell* next = cell->next;
        Node* child = cell->child;
        CellPool::deallocate(cell);
        child->release();
        cell = next;
    }
}

}  // namespace

Node::Node(NameRef name, double start_, double end_, Extra extra_) noexcept
    : name_(std::move(name)), start(start_), end(end_), extra(std::move(extra_)) {}

NodeRef Node::make(NameRef name, double start, double end, Extra extra) {
    void* memory = NodePool::allocate();
    return NodeRef(new (memory) Node(std::move(name), start, end, std::move(extra)));
}

NodeRef Node::make(std::string_view name, double start, double end, Extra extra) {
    return make(node_name(name), start, end, std::move(extra));
}

NameRef node_name(std::string_view bytes) {
    if (bytes.find(',') != std::string_view::npos) {
        throw std::runtime_error("name cannot contain comma");
    }
    return intern(bytes);
}

void Node::retain() {
    if ((refs_ & kCountMask) == kCountMask) {
        throw std::overflow_error("a node cannot have more holders");
    }
    ++refs_;
}

// Takes apart nodes whose last holder let go, without recursion: the children lists of dead
// nodes are moved cell by cell onto one work list, so every cell is handled once, and a child
// whose last holder was such a cell joins the dead. Dropping a dictionary may run Python code
// (finalizers of its items), which may release other nodes in turn; nothing here can be
// reached from there, since dead nodes have no holders left.
void destroy_nodes(Node* dead) noexcept {
    ChildCell* work = nullptr;
    for (;;) {
        // Move the dead node's cells onto the work list.
        for (ChildCell* cell = dead->newest_; cell != nullptr;) {
            ChildCell* next = cell->next;
            cell->next = work;
            work = cell;
            cell = next;
        }
        dead->newest_ = nullptr;
        dead->~Node();  // drops the name and the dictionary
        NodePool::deallocate(dead);
        // The next child that dies with its cell.
        dead = nullptr;
        while (work != nullptr && dead == nullptr) {
            ChildCell* cell = work;
            work = cell->next;
            Node* child = cell->child;
            CellPool::deallocate(cell);
            if ((child->refs_ & Node::kCountMask) == 1) {
                child->refs_ &= ~Node::kCountMask;
                dead = child;
            } else {
                --child->refs_;
            }
        }
        if (dead == nullptr) {
            return;
        }
    }
}

void Node::release() noexcept {
    if ((refs_ & kCountMask) == 1) {
        refs_ &= ~kCountMask;
        destroy_nodes(this);
    } else {
        --refs_;
    }
}

size_t Node::child_count() const noexcept {
    size_t count = 0;
    for (const ChildCell* cell = newest_; cell != nullptr; cell = cell->next) {
        ++count;
    }
    return count;
}

std::vector<NodeRef> Node::children() const {
    std::vector<NodeRef> list(child_count());
    size_t at = list.size();
    for (const ChildCell* cell = newest_; cell != nullptr; cell = cell->next) {
        list[--at] = NodeRef(cell->child);
    }
    return list;
}

Node* Node::oldest_child() const noexcept {
    const ChildCell* cell = newest_;
    while (cell->next != nullptr) {
        cell = cell->next;
    }
    return cell->child;
}

void Node::append(Node& child) { newest_ = new_cell(child, newest_); }

void Node::add_child(Node& source) {
    source.extra.ensure();  // the copy must share the dictionary, so it must exist now
    NodeRef copy = make(source.name(), source.start, source.end, source.extra);
    // The copy's list holds the same children, in the same order.
    ChildCell* list = nullptr;
    ChildCell** tail = &list;
    try {
        for (const ChildCell* cell = source.newest_; cell != nullptr; cell = cell->next) {
            *tail = new_cell(*cell->child, nullptr);
            tail = &(*tail)->next;
        }
    } catch (...) {
        release_cells(list);
        throw;
    }
    copy->newest_ = list;
    append(*copy);
}

void Node::set_children(const std::vector<NodeRef>& children) {
    ChildCell* list = nullptr;
    try {
        for (const NodeRef& child : children) {
            if (!child) {
                throw std::invalid_argument("children lists cannot hold None");
            }
            list = new_cell(*child, list);
        }
    } catch (...) {
        release_cells(list);
        throw;
    }
    // The old children are released only once the new list is in place: releasing may run
    // Python code, which then sees the node as it will be.
    ChildCell* old = std::exchange(newest_, list);
    release_cells(old);
}

void Node::unlink_child(const Node& child) {
    ChildCell* doomed = nullptr;
    if (newest_ != nullptr && newest_->child == &child) {
        doomed = newest_;
        newest_ = doomed->next;
        doomed->next = nullptr;
    } else {
        for (ChildCell** link = &newest_; *link != nullptr;) {
            ChildCell* cell = *link;
            if (cell->child == &child) {
                *link = cell->next;
                cell->next = doomed;
                doomed = cell;
            } else {
                link = &cell->next;
            }
        }
    }
    release_cells(doomed);
}

NodeRef make_virtual_node() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return Node::make(virtual_name(), kInf, kInf, Extra());
}

NodeRef make_tmp_node() { return Node::make(NameRef(), 0.0, 0.0, Extra()); }

// Made on first use and never released, so that they outlive every node at process exit.
const NameRef& virtual_name() {
    static const NameRef* name = new NameRef(intern("None"));
    return *name;
}

const NameRef& zero_span_marker() {
    static const NameRef* name = new NameRef(intern("\t"));
    return *name;
}

}  // namespace vorel
