/*
 * Turns byte strings into counted references to one shared copy each. A lookup hashes the bytes
 * and probes a process-wide table, which either finds the stored name or allocates it, and the
 * reference handed back adds the holder. When the last reference lets go, the entry leaves the
 * table and its memory is freed, so equal live names can be compared by pointer.
 */
#include "core/name.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vorel {

namespace {

// A fast 64-bit hash of short byte strings: eight bytes per step, mixed by multiplication.
uint64_t hash_bytes(std::string_view bytes) noexcept {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The length seeds the hash, so a tail padded with zeros below still differs from the same
    // bytes with real NULs after them.
    uint64_t h = bytes.size() * kMul;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
        p += 8;
        left -= 8;
    }
    if (left > 0) {
        uint64_t word = 0;
        std::memcpy(&word, p, left);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
    }
    h *= kMul;
    return h ^ (h >> 32);
}

}  // namespace

// Open addressing with linear probing over a power-of-two array of name pointers; removal
// shifts the following entries back, so there are no tombstones.
class NameTable {
public:
    static NameTable& instance() {
        static NameTable table;  // lives until the process ends
        return table;
    }

    NameRef find_or_add(std::string_view bytes) {
        // Growing comes before the slot index is computed, since the index depends on the
        // capacity. With 1024 slots the 768th name still fits and the next call doubles the table.
        // The free slots this guarantees are what end every probe loop.
        if ((count_ + 1) * 4 > capacity_ * 3) {
            grow();
        }
        const uint64_t hash = hash_bytes(bytes);
        size_t i = hash & (capacity_ - 1);
        while (Name* name = slots_[i]) {
            if (name->hash_ == hash && name->size_ == bytes.size() &&
                std::memcmp(name->data_, bytes.data(), bytes.size()) == 0) {
                return NameRef(name);
            }
            i = (i + 1) & (capacity_ - 1);
        }
        auto* name = static_cast<Name*>(std::malloc(offsetof(Name, data_) + bytes.size() + 1));
        if (name == nullptr) {
            throw std::bad_alloc();
        }
        // The reference returned below raises this to 1.
        name->refs_ = 0;
        name->size_ = bytes.size();
        name->hash_ = hash;
        if (!bytes.empty()) {
            std::memcpy(name->data_, bytes.data(), bytes.size());
        }
        name->data_[bytes.size()] = '\0';
        slots_[i] = name;
        ++count_;
        return NameRef(name);
    }

    void remove(Name* name) noexcept {
        size_t i = name->hash_ & (capacity_ - 1);
        // The name must be in the table: this search has no stop at an empty slot.
        while (slots_[i] != name) {
            i = (i + 1) & (capacity_ - 1);
        }
        // Backward-shift: move later entries of the probe run into the hole when their home
        // slot does not lie after the hole.
        size_t hole = i;
        for (size_t j = (i + 1) & (capacity_ - 1); slots_[j] != nullptr;
             j = (j + 1) & (capacity_ - 1)) {
            // An entry may move only if a probe from its home still reaches the hole. With the
            // hole at 5 and an entry at 7, home 5 moves but home 6 stays. The second case covers
            // runs that wrap past the last slot.
            const size_t home = slots_[j]->hash_ & (capacity_ - 1);
            const bool movable =
                hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = nullptr;
        --count_;
        std::free(name);
    }

private:
    NameTable() { slots_ = allocate_slots(capacity_); }

    static Name** allocate_slots(size_t capacity) {
        auto** slots = static_cast<Name**>(std::calloc(capacity, sizeof(Name*)));
        if (slots == nullptr) {
            throw std::bad_alloc();
        }
        return slots;
    }

    void grow() {
        const size_t capacity = capacity_ * 2;
        // Allocated first, so a failure leaves the old table intact. Only pointers move; names
        // keep their addresses.
        Name** slots = allocate_slots(capacity);
        for (size_t k = 0; k < capacity_; ++k) {
            if (Name* name = slots_[k]) {
                size_t i = name->hash_ & (capacity - 1);
                while (slots[i] != nullptr) {
                    i = (i + 1) & (capacity - 1);
                }
                slots[i] = name;
            }
        }
        std::free(slots_);
        slots_ = slots;
        capacity_ = capacity;
    }

    size_t capacity_ = 1024;
    size_t count_ = 0;
    Name** slots_ = nullptr;
};

void NameRef::release() noexcept {
    if (name_ && --name_->refs_ == 0) {
        NameTable::instance().remove(name_);
    }
    name_ = nullptr;
}

NameRef intern(std::string_view bytes) {
    if (bytes.empty()) {
        return NameRef();  // the empty name is the empty reference
    }
    return NameTable::instance().find_or_add(bytes);
}

}  // namespace vorel
