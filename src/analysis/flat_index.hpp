// FlatIndex: a hash map from 64-bit keys to 32-bit indexes in two flat arrays (open addressing,
// linear probing). The call tree looks a child up once per activity, millions of times, where a
// node-based map spends most of its time allocating and chasing pointers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vorel::analysis {

class FlatIndex {
public:
    static constexpr uint32_t kAbsent = UINT32_MAX;

    FlatIndex() { rehash(64); }

    // The value stored under `key`, storing `value` first when there is none (second: true).
    std::pair<uint32_t, bool> try_emplace(uint64_t key, uint32_t value) {
        if (2 * (used_ + 1) > keys_.size()) {
            rehash(2 * keys_.size());
        }
        for (size_t slot = mix(key) & mask_;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) {
                return {values_[slot], false};
            }
            if (keys_[slot] == kEmpty) {
                keys_[slot] = key;
                values_[slot] = value;
                ++used_;
                return {value, true};
            }
        }
    }

    uint32_t find(uint64_t key) const {
        for (size_t slot = mix(key) & mask_;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) {
                return values_[slot];
            }
            if (keys_[slot] == kEmpty) {
                return kAbsent;
            }
        }
    }

private:
    static constexpr uint64_t kEmpty = UINT64_MAX;  // callers never use this key

    static size_t mix(uint64_t key) {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<size_t>(key);
    }

    void rehash(size_t capacity) {
        std::vector<uint64_t> keys(capacity, kEmpty);
        std::vector<uint32_t> values(capacity, kAbsent);
        keys.swap(keys_);
        values.swap(values_);
        mask_ = capacity - 1;
        used_ = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != kEmpty) {
                try_emplace(keys[i], values[i]);
            }
        }
    }

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> values_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

}  // namespace vorel::analysis
