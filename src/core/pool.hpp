// Allocation of nodes and child cells.
//
// A recorded activity costs two small allocations of fixed sizes: the node and its cell in the
// parent's children list. General-purpose malloc adds a header and rounds each of them up, and
// is slower than popping a free list, so both come from per-size pools: 64 KiB slabs cut into
// equal blocks, freed blocks kept on a free list for the next node. Slabs come from operator
// new, so blocks at pointer-size multiples are pointer-aligned. Slabs live as long as the
// process; memory freed by one tree is reused by the next. Only code holding the GIL allocates
// or frees nodes, which serialises every pool access. Sanitizer builds use plain new/delete so
// that use-after-free and leaks of nodes stay visible.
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
    static_assert(BlockSize % sizeof(void*) == 0, "blocks are pointer-aligned");

    static void* allocate() {
#ifdef VOREL_PLAIN_ALLOCATION
        return ::operator new(BlockSize);
#else
        if (free_ == nullptr) {
            refill();
        }
        FreeBlock* block = free_;
        free_ = block->next;
        return block;
#endif
    }

    static void deallocate(void* p) noexcept {
#ifdef VOREL_PLAIN_ALLOCATION
        ::operator delete(p);
#else
        auto* block = static_cast<FreeBlock*>(p);
        block->next = free_;
        free_ = block;
#endif
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    static void refill() {
        char* slab = static_cast<char*>(::operator new(kSlabBytes));
        for (std::size_t offset = 0; offset + BlockSize <= kSlabBytes; offset += BlockSize) {
            deallocate(slab + offset);
        }
    }

    static inline FreeBlock* free_ = nullptr;
};

}  // namespace vorel
