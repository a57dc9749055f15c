// Interned node names.
//
// Recordings repeat a few hundred names (one per function) over millions of nodes, so every
// distinct name is stored once, with a count of the nodes that bear it, and a node holds a
// pointer to it. A name lives while a node (or a NameRef held elsewhere) uses it; the table
// forgets it when the last one lets go. Names are bytes (UTF-8 by the bindings' rules) and keep
// a NUL after their last byte, so that C formatting can print them.
//
// Not thread-safe by itself: every caller holds the GIL, which serialises all uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorel {

class Name {
public:
    std::string_view view() const noexcept { return std::string_view(data_, size_); }
    // The bytes followed by a NUL; a name holding a NUL prints up to it.
    const char* c_str() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    friend class NameRef;
    friend class NameTable;
    size_t refs_;
    size_t size_;
    uint64_t hash_;
    char data_[1];  // size_ bytes and a NUL
};

class NameRef {
public:
    NameRef() noexcept = default;
    NameRef(const NameRef& other) noexcept : name_(other.name_) { retain(); }
    NameRef(NameRef&& other) noexcept : name_(other.name_) { other.name_ = nullptr; }
    NameRef& operator=(const NameRef& other) noexcept {
        NameRef(other).swap(*this);
        return *this;
    }
    NameRef& operator=(NameRef&& other) noexcept {
        NameRef(static_cast<NameRef&&>(other)).swap(*this);
        return *this;
    }
    ~NameRef() { release(); }

    void swap(NameRef& other) noexcept {
        Name* name = name_;
        name_ = other.name_;
        other.name_ = name;
    }

    // Plain pointers as handles (see core_api.hpp): `share` adds a holder of a name someone
    // holds, `adopt` takes over a holder, `detach` gives this one away, leaving this empty.
    static NameRef share(const Name* name) noexcept { return NameRef(const_cast<Name*>(name)); }
    static NameRef adopt(const Name* name) noexcept {
        NameRef ref;
        ref.name_ = const_cast<Name*>(name);
        return ref;
    }
    const Name* detach() noexcept {
        const Name* name = name_;
        name_ = nullptr;
        return name;
    }

    // The empty name when the reference is empty.
    std::string_view view() const noexcept { return name_ ? name_->view() : std::string_view(); }
    const char* c_str() const noexcept { return name_ ? name_->c_str() : ""; }
    const Name* get() const noexcept { return name_; }
    explicit operator bool() const noexcept { return name_ != nullptr; }
    bool operator==(const NameRef& other) const noexcept { return name_ == other.name_; }
    bool operator!=(const NameRef& other) const noexcept { return name_ != other.name_; }

private:
    friend class NameTable;
    explicit NameRef(Name* name) noexcept : name_(name) { retain(); }
    void retain() const noexcept {
        if (name_) {
            ++name_->refs_;
        }
    }
    void release() noexcept;

    Name* name_ = nullptr;
};

// The one name of these bytes, made if no node bears it yet. Equal bytes give equal references;
// the empty name is the empty reference.
NameRef intern(std::string_view bytes);

}  // namespace vorel
