// Sink: text output built in a buffer and handed on in large chunks, so that the writers can
// stream hundreds of megabytes without holding them in memory twice.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vorel::analysis {

class Sink {
public:
    // `deliver` writes one chunk; it may throw, and the writer then stops.
    explicit Sink(std::function<void(std::string_view)> deliver) : deliver_(std::move(deliver)) {
        buffer_.reserve(kChunk + kChunk / 4);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Append to this, then call `maybe_flush()` at a convenient boundary.
    std::string& buffer() { return buffer_; }
    void maybe_flush() {
        if (buffer_.size() >= kChunk) {
            flush();
        }
    }
    void flush() {
        if (!buffer_.empty()) {
            deliver_(buffer_);
            buffer_.clear();
        }
    }

private:
    // About a pipe's capacity: large enough that a chunk costs nothing, small enough that a
    // reader that goes away (`vorel show big.vtree | head`) is noticed at the next chunk
    // rather than lost in the middle of one huge write.
    static constexpr size_t kChunk = size_t{1} << 16;
    std::function<void(std::string_view)> deliver_;
    std::string buffer_;
};

}  // namespace vorel::analysis
