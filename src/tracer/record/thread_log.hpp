// The log of events of one recorded thread.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "tracer/record/analyse.hpp"
#include "tracer/record/recording.hpp"

namespace vorel::tracer {

// Words in chunks that are never moved, with room made ahead so that adding cannot fail.
class WordStore {
public:
    // Room for `more` words beyond those held (std::bad_alloc when there is none).
    void reserve(size_t more) {
        while (chunks_.size() * kChunk < size_ + more) {
            if (chunks_.size() == chunks_.capacity()) {
                chunks_.reserve(chunks_.size() * 2 + 1);
            }
            chunks_.emplace_back(new uint64_t[kChunk]);  // not zeroed: written first
        }
    }
    // Only within the room reserved.
    void push_back(uint64_t word) noexcept {
        chunks_[size_ / kChunk][size_ % kChunk] = word;
        ++size_;
    }
    uint64_t& operator[](size_t at) noexcept { return chunks_[at / kChunk][at % kChunk]; }
    size_t size() const { return size_; }
    size_t bytes() const { return chunks_.size() * kChunk * sizeof(uint64_t); }
    void clear() noexcept {
        chunks_.clear();
        chunks_.shrink_to_fit();
        size_ = 0;
    }
    template <typename Visit>
    void for_each(Visit&& visit) {
        for (size_t i = 0; i * kChunk < size_; ++i) {
            uint64_t* words = chunks_[i].get();
            const size_t used = std::min(kChunk, size_ - i * kChunk);
            for (size_t j = 0; j < used; ++j) {
                visit(words + j);
            }
        }
    }

private:
    static constexpr size_t kChunk = size_t(1) << 12;
    std::vector<std::unique_ptr<uint64_t[]>> chunks_;
    size_t size_ = 0;
};

// The log of one recorded thread: events as 64-bit words in chunks that are never moved.
// A call is two words, ((time - start) << 1 | 1) and its name id; a return is one word,
// (time - start) << 1. Times are ticks of the recorder's clock while recording, nanoseconds
// once the recording is analysed. While the tree is built, the top bit of a name id word marks
// a call that is kept.
//
// The log is bounded: once it holds `window_words`, it is handed over (Recording::hand_over) and
// starts again. A streamed recording's chunks go to be written out, and the log gets new ones;
// an unstreamed recording analyses them in place, keeps the words of the calls the tree keeps
// (`kept`), and fills the same chunks again.
class ThreadLog {
public:
    ThreadLog(Recording& recording, PyThreadState* thread, py::object thread_object, int64_t now)
        : recording(&recording),
          thread(thread),
          ident(thread->thread_id),
          state_id(PyThreadState_GetID(thread)),
          thread_object(std::move(thread_object)),
          attached(now),
          last(now),
          base_(recording.started_ticks()) {}
    ~ThreadLog() { release(); }

    Recording* recording;
    PyThreadState* thread;  // compared only, never followed once the thread may be gone
    unsigned long ident;
    uint64_t state_id;         // unique among the thread states the process ever had
    py::object thread_object;  // the threading.Thread, for its name; None when unknown
    PyObject* hook = nullptr;  // borrowed; null once the interpreter let go of it
    bool monitored = false;    // sys.monitoring's events of the thread come to the log
    Py_tracefunc previous_func = nullptr;
    PyObject* previous_obj = nullptr;  // strong: the profiler this thread had before
    std::vector<PyObject*> keys;       // strong: frame or function of each open call
    // Times in ticks of the recorder's clock.
    int64_t attached;
    int64_t finished_at = -1;  // when the thread ended, -1 while it runs
    int64_t last;              // time of the last event seen
    bool in_event = false;
    bool installed_at_stop = false;  // our hook still had the thread when recording stopped
    uint64_t events = 0;             // calls opened

    bool finished() const { return finished_at >= 0; }

    // The log is handed over once it holds this many words (0: it grows until the stop); the
    // thread's number among the recording's.
    size_t window_words = 0;
    uint32_t number = 0;

    // Room for two more words; false (with an error set) when there is none to be had.
    bool reserve() noexcept { return end_ - pos_ >= 2 || grow(); }

    [[gnu::noinline]] bool grow() noexcept {
        if (!chunks_.empty()) {
            chunks_[current_].used = static_cast<size_t>(pos_ - chunks_[current_].words.get());
        }
        if (window_words != 0) {
            window_words = recording->window_words();  // smaller while many threads run
        }
        if (window_words != 0 && held() >= window_words) {
            if (!recording->hand_over(*this)) {  // takes the chunks
                return false;
            }
            handed_ = true;
            if (end_ - pos_ >= 2) {
                return true;  // emptied in place
            }
        }
        if (current_ + 1 < chunks_.size()) {
            ++current_;
            pos_ = chunks_[current_].words.get();
            end_ = pos_ + chunks_[current_].capacity;
            return true;
        }
        try {
            // A streamed log stays in chunks of a quarter of its window.
            const size_t largest =
                window_words != 0 ? std::max<size_t>(window_words / 4, 1024) : size_t(1) << 20;
            const size_t size = chunks_.empty()
                                    ? (handed_ ? largest : 1024)
                                    : std::min<size_t>(chunks_.back().capacity * 2, largest);
            std::unique_ptr<uint64_t[]> words(new uint64_t[size]);  // not zeroed: written first
            chunks_.push_back(Chunk{std::move(words), size, 0});
            current_ = chunks_.size() - 1;
            pos_ = chunks_.back().words.get();
            end_ = pos_ + size;
            return true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }

    // Words the log holds.
    size_t held() const {
        size_t total = 0;
        for (size_t i = 0; i < current_ && i < chunks_.size(); ++i) {
            total += chunks_[i].used;
        }
        if (current_ < chunks_.size()) {
            total += static_cast<size_t>(pos_ - chunks_[current_].words.get());
        }
        return total;
    }

    // The words the log holds, as (words, count) chunks, in order; the log is empty afterwards.
    std::vector<std::pair<std::unique_ptr<uint64_t[]>, size_t>> take_words() {
        std::vector<std::pair<std::unique_ptr<uint64_t[]>, size_t>> words;
        if (!chunks_.empty()) {
            chunks_[current_].used = static_cast<size_t>(pos_ - chunks_[current_].words.get());
        }
        for (size_t i = 0; i <= current_ && i < chunks_.size(); ++i) {
            words.emplace_back(std::move(chunks_[i].words), chunks_[i].used);
        }
        chunks_.clear();
        current_ = 0;
        pos_ = end_ = nullptr;
        return words;
    }

    bool open(uint32_t name, int64_t now, PyObject* key) noexcept {
        if (!reserve()) {
            return false;
        }
        try {
            keys.push_back(key);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        Py_INCREF(key);
        *pos_++ = (static_cast<uint64_t>(now - base_) << 1) | 1u;
        *pos_++ = name;
        last = now;
        ++events;
        return true;
    }

    // Closes the open call of `key` and any inside it whose return was not seen.
    void close(PyObject* key, int64_t now) noexcept {
        last = now;
        if (!keys.empty() && keys.back() == key && reserve()) {
            // The usual case: the innermost open call returns.
            *pos_++ = static_cast<uint64_t>(now - base_) << 1;
            keys.pop_back();
            Py_DECREF(key);
            return;
        }
        size_t at = keys.size();
        while (at > 0 && keys[at - 1] != key) {
            --at;
        }
        if (at == 0) {
            return;  // a call that began before recording started
        }
        close_from(at - 1, now);
    }

    void close_from(size_t from, int64_t now) noexcept {
        while (keys.size() > from) {
            if (!reserve()) {
                PyErr_Clear();  // the build closes what stays open at the stop time
                return;
            }
            *pos_++ = static_cast<uint64_t>(now - base_) << 1;
            PyObject* key = keys.back();
            keys.pop_back();
            Py_DECREF(key);
        }
    }

    // Empties the log: its chunks are filled again from the first, or with `free`, let go of.
    void rewind(bool free) noexcept {
        if (free) {
            chunks_.clear();
            chunks_.shrink_to_fit();
            current_ = 0;
            pos_ = end_ = nullptr;
            return;
        }
        current_ = 0;
        if (!chunks_.empty()) {
            pos_ = chunks_[0].words.get();
            end_ = pos_ + chunks_[0].capacity;
        }
    }

    template <typename Visit>
    void for_each_word(Visit&& visit) {
        for (size_t i = 0; i <= current_ && i < chunks_.size(); ++i) {
            uint64_t* words = chunks_[i].words.get();
            const size_t used = i == current_ ? static_cast<size_t>(pos_ - words) : chunks_[i].used;
            for (size_t j = 0; j < used; ++j) {
                visit(words + j);
            }
        }
    }

    template <typename Visit>
    void for_each_kept(Visit&& visit) {
        kept.for_each(visit);
    }

    size_t bytes() const {
        size_t total = keys.capacity() * sizeof(PyObject*) + kept.bytes();
        for (const Chunk& chunk : chunks_) {
            total += chunk.capacity * sizeof(uint64_t);
        }
        return total;
    }

    void release_keys() noexcept {
        for (PyObject* key : keys) {
            Py_DECREF(key);
        }
        keys.clear();
        keys.shrink_to_fit();
    }

    void release() noexcept {
        release_keys();
        chunks_.clear();
        chunks_.shrink_to_fit();
        current_ = 0;
        pos_ = end_ = nullptr;
        kept.clear();
        kept_calls = 0;
        long_ends.clear();
        analysis = ThreadAnalysis();
    }

    // An unstreamed recording's: the words of the calls analysed so far that the tree keeps
    // (their name words marked, see analyse.hpp) and of those still open when their window was
    // analysed (their name words marked once they end), in order, times in nanoseconds after
    // the start; once the last window is analysed, with a return for every call. The calls
    // they hold, and the ends of those whose span is too long for their name word, by number
    // (found at the stop).
    WordStore kept;
    size_t kept_calls = 0;
    std::unordered_map<size_t, int64_t> long_ends;
    ThreadAnalysis analysis;  // what the analysis carries to the next window
    // Worked out when recording stops (Recording::analyse), for building or writing the tree.
    // Nanoseconds after the start of the recording:
    int64_t attached_rel = 0;  // where the thread activity begins
    int64_t end_rel = 0;       // where the thread's open calls and its thread activity end
    std::string label;         // "thread:NAME" when each thread has an activity of its own
    bool label_kept = false;   // ... and the tree keeps that activity

private:
    struct Chunk {
        std::unique_ptr<uint64_t[]> words;
        size_t capacity;
        size_t used;  // set when the log moves on to the next chunk
    };
    std::vector<Chunk> chunks_;
    size_t current_ = 0;   // the chunk being filled
    bool handed_ = false;  // a window was handed over: the log is busy
    int64_t base_;         // the start of the recording, which the log's times count from
    uint64_t* pos_ = nullptr;
    uint64_t* end_ = nullptr;
};

}  // namespace vorel::tracer
