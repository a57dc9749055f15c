#include "util/uuid.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <pthread.h>

namespace vorel {

namespace {

constexpr int32_t kCacheEntries = 102400;
constexpr size_t kEntryLength = 16;
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kAlphabetSize = sizeof(kAlphabet) - 1;
// 4294967292 = 62 * 69273666: outputs at or above it would favour the first four characters.
constexpr uint32_t kRejectFrom = 4294967292u;

static_assert(kAlphabetSize == 62, "alphabet holds [a-zA-Z0-9]");
static_assert(kRejectFrom % kAlphabetSize == 0, "accepted range must be a multiple of 62");

// Process-wide state, built while the module's file is loaded. The entries sit back to back in
// one static buffer so the cache costs no allocation and stays compact.
struct UuidCache {
    char entries[kCacheEntries * kEntryLength];
    int32_t next = 0;
    char prefix[4] = {};
    size_t prefix_length = 0;

    UuidCache() {
        std::memset(entries, '0', sizeof entries);
        // Month then day, no padding and no separator ("61", "113", "1225"), from the local date
        // at load time; deliberately never refreshed afterwards.
        tzset();
        std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr) {
            gmtime_r(&now, &local);
        }
        char text[32];
        int length = std::snprintf(text, sizeof text, "%d%d", local.tm_mon + 1, local.tm_mday);
        if (length > 0 && static_cast<size_t>(length) <= sizeof prefix) {
            std::memcpy(prefix, text, static_cast<size_t>(length));
            prefix_length = static_cast<size_t>(length);
        }
    }
};

UuidCache g_cache;

// Created on the first fill and seeded with 256 bits from the random device. A process made by
// fork() starts with a copy of its parent's cache and engine, so it would hand out the same
// identifiers as its parent (and its siblings): the child forgets the cache and reseeds before
// its first identifier. The function-local static makes the one-time set-up safe if two
// threads get here first at once.
std::atomic<bool> g_forked{false};

void seed(std::mt19937& random) {
    std::random_device device;
    std::seed_seq seeds{device(), device(), device(), device(),
                        device(), device(), device(), device()};
    random.seed(seeds);
}

std::mt19937& engine() {
    static std::mt19937 instance = [] {
        std::mt19937 random;
        seed(random);
        // Registered once, with the engine: only a process that has drawn identifiers needs
        // to draw fresh ones after a fork.
        pthread_atfork(nullptr, nullptr, [] {
            g_forked.store(true, std::memory_order_relaxed);
            g_cache.next = 0;
        });
        return random;
    }();
    if (g_forked.exchange(false, std::memory_order_relaxed)) {
        seed(instance);
    }
    return instance;
}

// Regenerates every entry in place, character by character in cache order.
void fill_uuid_cache() {
    std::mt19937& random = engine();
    for (char& slot : g_cache.entries) {
        uint32_t value;
        do {
            value = static_cast<uint32_t>(random());
        } while (value >= kRejectFrom);
        slot = kAlphabet[value % kAlphabetSize];
    }
}

}  // namespace

size_t next_uuid(char* out) {
    if (g_cache.next == 0) {
        fill_uuid_cache();
    } else if (g_cache.next == kCacheEntries) {
        // Reset before filling so a failed fill (no random device) is retried by the next call.
        g_cache.next = 0;
        fill_uuid_cache();
    }
    const char* entry = g_cache.entries + static_cast<size_t>(g_cache.next) * kEntryLength;
    std::memcpy(out, g_cache.prefix, g_cache.prefix_length);
    std::memcpy(out + g_cache.prefix_length, entry, kEntryLength);
    ++g_cache.next;
    return g_cache.prefix_length + kEntryLength;
}

}  // namespace vorel
