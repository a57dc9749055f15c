// Allocation of nodes and child links.
//
// A recorded activity costs two small allocations of fixed sizes: the node with its shared
// count, and the link in its parent's children list. General-purpose malloc adds a header and
// rounds each of them up (160 bytes per node instead of 136 here) and is slower than popping a
// free list, so both come from per-size pools: 64 KiB slabs cut into equal blocks, freed blocks
// kept on a free list for the next node. Slabs come from operator new, so
// blocks at pointer-size multiples are pointer-aligned. Slabs live as long as the process; memory
// freed by one tree is reused by the next. Only code holding the GIL allocates or frees nodes,
// which serialises every pool access. Sanitizer builds use plain new/delete so that use-after-free
// and leaks of nodes stay visible.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)  // gcc
#define VOREL_PLAIN_ALLOCATION 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define VOREL_PLAIN_ALLOCATION 1
#endif
#endif

namespace vorel {

template <std::size_t BlockSize>
class BlockPool {
public:
    static void* allocate() {
        if (free_ == nullptr) {
            refill();
        }
        FreeBlock* block = free_;
        free_ = block->next;
        return block;
    }

    static void deallocate(void* p) noexcept {
        auto* block = static_cast<FreeBlock*>(p);
        block->next = free_;
        free_ = block;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static_assert(BlockSize >= sizeof(FreeBlock) && BlockSize % alignof(FreeBlock) == 0);
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    static void refill() {
        char* slab = static_cast<char*>(::operator new(kSlabBytes));
        for (std::size_t offset = 0; offset + BlockSize <= kSlabBytes; offset += BlockSize) {
            deallocate(slab + offset);
        }
    }

    static inline FreeBlock* free_ = nullptr;
};

// Blocks are multiples of the pointer size: enough for the free-list link and for every type
// pooled here, whose alignment is at most that of a pointer.
constexpr std::size_t pool_block_size(std::size_t size) {
    return (size + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
}

// Standard allocator that serves single objects from the pool of their size.
template <class T>
struct PoolAllocator {
    using value_type = T;

    PoolAllocator() noexcept = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
#ifndef VOREL_PLAIN_ALLOCATION
        static_assert(alignof(T) <= alignof(void*), "pooled types are pointer-aligned");
        if (n == 1) {
            return static_cast<T*>(BlockPool<pool_block_size(sizeof(T))>::allocate());
        }
#endif
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, [[maybe_unused]] std::size_t n) noexcept {
#ifndef VOREL_PLAIN_ALLOCATION
        if (n == 1) {
            BlockPool<pool_block_size(sizeof(T))>::deallocate(p);
            return;
        }
#endif
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const PoolAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace vorel
