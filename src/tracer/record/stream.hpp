// Streamed recording: a recording that writes the calls that ended to a journal while the
// program runs, so that its memory stays bounded whatever the number of calls.
//
// The tree text is pre-order and every record holds its end, so a record can be written only
// once its call has ended. Each thread's log is turned into text in windows (see
// ThreadLog::window_words) by the thread that fills it; calls still open at the end of a window
// are carried into the next, and become "deferred" records: their head is written only when
// they end, in front of the text of their insides, which the journal holds as segments. At the
// stop the last windows are written, the tree's own fields are known, and the final file is
// made from the journal: the tree's fields, then each deferred record's head, the segments
// inside it and its end, in order. Segments are copied as they are: in a compressed recording
// each is a compressed piece of its own (a gzip member, a zstd frame), and pieces concatenate.
//
// The journal is a file beside the final one, "FILE.journal": the line "vorel journal 1", then
// records, each a header line and, for some, a payload of the given size:
//
//   H SIZE          payload: the tree text of the tree's fields and its root, up to the root's
//                   record's end (its "]" left out), as it was when recording started
//   D ID PARENT START SIZE   a deferred record under PARENT (0: the root); START in nanoseconds;
//                   payload: its name
//   S ID SIZE COUNT DEPTH    payload: text of complete records inside deferred record ID;
//                   COUNT and DEPTH: the tree's count and depth so far
//   E ID END STAYS  the deferred record ID ended at END (nanoseconds); STAYS 0: the tree leaves
//                   it out (its insides take its place)
//
// Payloads of H and S are compressed when the final file is. A journal left by a process that
// was killed is read by vorel.journal (through vorel.compression.open_input): the records that
// never ended end at the latest time it holds.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tracer/record/analyse.hpp"
#include "tracer/record/clock.hpp"
#include "tracer/record/recording.hpp"
#include "util/codec.hpp"

namespace vorel::tracer {

class Journal;
// The journal of a streamed recording whose file is `target` (OSError when it cannot be made).
std::unique_ptr<Journal> make_journal(const std::string& target);

// Words of a thread's log handed over at a time: 256 kB, some 11,000 calls (small, so that little
// is left for the writer when recording stops); a thread waits for the writer while it has this
// many windows waiting already.
inline constexpr size_t kStreamWindowWords = size_t(1) << 15;
inline constexpr uint8_t kPendingWindows = 16;
// ... and every thread waits while the recording has this many waiting (16 MB).
inline constexpr size_t kPendingWindowsInAll = 64;
// kStreamWindowWords, or the number of words in VOREL_STREAM_WINDOW (at least 16): tests write
// many small windows.
size_t stream_window_words();
// The windows of the threads that run at once share this many words (32 MB) in all, each of
// at least kLeastWindowWords, so that a program of many threads is bounded as one of a few.
inline constexpr size_t kWindowsInAllWords = size_t(1) << 22;
inline constexpr size_t kLeastWindowWords = size_t(1) << 14;

// A journal that cannot be written or read: the system's error number and the file. Thrown
// where no Python error may be made (the writer holds no Python state); raise_journal_error()
// makes the OSError.
class JournalError : public std::runtime_error {
public:
    JournalError(int error, const std::string& path);
    int error;
    std::string path;
};
[[noreturn]] void raise_journal_error(const JournalError& error);

class Journal {
public:
    // Makes the journal of the final file `target` beside it (OSError when that fails).
    Journal(const std::string& target, Codec codec, int level);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    struct Item {
        bool deferred;    // a deferred record, else a segment
        uint32_t id;      // the deferred record's
        uint64_t offset;  // the segment's payload in the journal
        uint64_t size;
    };
    struct Deferred {
        uint32_t parent = 0;
        std::string name;
        int64_t start = 0;  // nanoseconds since the epoch of the monotonic clock
        int64_t end = 0;
        bool ended = false;
        bool stays = true;
        bool skipped = false;  // a thread without recorded calls: nothing of it is written
        std::vector<Item> items;
    };

    void header(std::string_view text);
    // A new deferred record under `parent`, after everything `parent` holds so far.
    uint32_t open(uint32_t parent, std::string_view name, int64_t start);
    // Text of complete records inside the deferred record `id`.
    void segment(uint32_t id, std::string_view text, int64_t count, uint32_t depth);
    void end(uint32_t id, int64_t end, bool stays);
    Deferred& operator[](uint32_t id) { return index_[id]; }

    Codec codec() const { return codec_; }
    const std::string& path() const { return path_; }
    // The bytes of the final file, to `write` in order: `head` (the tree's fields and its root
    // up to its insides), everything the index holds in order, then the root's end and a line
    // end; compressed as the journal is. A line on a terminal's stderr tells how far it got
    // when that takes more than a second.
    // `copy` (when given) copies a stretch of the journal (its descriptor, offset, size) to the
    // output without reading it here; false when it cannot, and `write` gets the bytes then.
    void assemble(const std::function<void(std::string_view)>& write, std::string_view head,
                  std::string_view shown,
                  const std::function<bool(int, uint64_t, size_t)>& copy = nullptr);
    // Removes the journal (once its final file is written); a journal whose process was forked
    // is left to its own process.
    void remove() noexcept;
    // Lets go of the file in a forked child, which must neither write nor remove it.
    void abandon() noexcept;

private:
    void put(std::string_view line, std::string_view payload);
    std::string encoded(std::string_view text);

    std::string path_;
    int fd_ = -1;
    pid_t owner_;
    uint64_t size_ = 0;
    Codec codec_;
    std::unique_ptr<Encoder> encoder_;
    std::vector<Deferred> index_;
};

// Words of a log, as the thread handed them over: (words, count) chunks in order.
using Window = std::vector<std::pair<std::unique_ptr<uint64_t[]>, size_t>>;

// The state of a streamed recording. Windows are written out by a thread of its own, the
// writer, which holds no Python state: the recorded threads only hand their logs over (the
// program's time then is not spent writing), and compression runs beside the program. A
// thread that gets more than a few windows ahead of the writer waits for it.
struct Recording::Stream {
    Stream(std::unique_ptr<Journal> journal, const Options& options, ClockReading started, int mode,
           double zin_threshold, uint64_t base, uint32_t tree_depth, int64_t tree_count);
    ~Stream();

    // What the writer is given, in order.
    struct Job {
        enum Kind { thread, window, stop } kind;
        uint32_t number = 0;  // the thread's
        Window words;
        ClockReading reading{0, 0};      // window: read when it was handed over; stop: the stop
        std::vector<std::string> names;  // names made since the last job
        // thread: its activity's name and (provisional) start. A last window: the thread's
        // name, when it was attached and when it ended (-1: at the stop), in ticks after the
        // start, and whether it made calls.
        std::string label;
        int64_t start_ns = 0;
        bool last = false;
        int64_t attached_ticks = 0;
        int64_t end_ticks = -1;
        bool recorded = false;
    };
    // Hands a job to the writer (GIL held), with the names made since the last one; waits
    // (without the GIL) while the thread has too many windows pending.
    void push(Job job);
    // Waits until the writer has done every job, then ends it. Throws what stopped it
    // (JournalError when the journal could not be written).
    void drain();
    // In a forked child: the writer is the parent's; the child lets go of everything.
    void abandon() noexcept;
    // Before a fork (GIL held): the writer does the jobs there are and ends, so that the process
    // forks with no thread of ours; the next job, or drain(), starts it again.
    void pause() noexcept;

    // Kept by the writer; read by others only after drain().
    std::unique_ptr<Journal> owned_journal;
    Journal& journal;
    Analysis analysis;
    std::vector<std::string> names;  // the writer's copy of g_names
    size_t names_sent = 0;           // of g_names, with the jobs so far

private:
    struct ThreadState {
        ThreadAnalysis analysis;  // its carried calls' place: their deferred record
        uint32_t root = 0;        // where the thread's calls go in the journal's index
    };
    void start_writer();
    // Wakes the writer, which ends once its flag (ending_, pausing_) is set, and waits for it
    // without the GIL.
    void end_writer() noexcept;
    void run() noexcept;
    void work(Job& job);
    void window(ThreadState& thread, Window& words, bool last, int64_t end_rel);

    // Fixed when recording starts.
    Options options_;
    int64_t started_ns_;
    uint64_t base_;
    uint32_t tree_depth_;
    int64_t tree_count_;
    // The writer's.
    Checkpoints clock_;
    int64_t stop_rel_ = 0;
    std::vector<ThreadState> threads_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<uint8_t> pending_;  // windows handed over and not yet written, by thread
    size_t pending_in_all_ = 0;
    bool ending_ = false;
    bool pausing_ = false;
    std::string error_;
    int errno_ = 0;  // of error_, when the journal could not be written
    // Made and ended with the GIL held; none while paused, and left alone in a forked child,
    // where it does not run.
    std::thread* writer_ = nullptr;
};

}  // namespace vorel::tracer
