/*
 * Turns the logs of recorded threads into a journal on disk while the program runs, and later
 * makes the final tree text from that journal. Recorded threads push jobs into a queue under a
 * mutex; one writer thread takes them in order, has the analysis decide which calls stay, and
 * appends text segments and deferred records to the journal. The journal's index in memory
 * remembers what lies inside what, and assemble() walks it to give the pieces in tree order. A
 * thread's first job must come before its windows, the stop before the last windows, and drain()
 * before the results are read. The first failure is kept until drain() throws it; the jobs after
 * it are only taken off the queue.
 */
#include "tracer/record/stream.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "serial/tree_writer.hpp"
#include "tracer/record/analyse.hpp"
#include "tracer/record/glob.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

// ---------------------------------------------------------------------------------------------
// Journal

namespace {

constexpr std::string_view kJournalMagic = "vorel journal 1\n";

// errno is read as the first thing here, so call this straight after the system call that failed.
[[noreturn]] void raise_os_error(const std::string& path) { throw JournalError(errno, path); }

}  // namespace

JournalError::JournalError(int error, const std::string& path)
    : std::runtime_error(path + ": " + std::strerror(error)), error(error), path(path) {}

// Needs the GIL. PyErr_SetFromErrnoWithFilename() takes the number from errno, so the saved one is
// put back first; the writer's own errno belonged to another thread.
void raise_journal_error(const JournalError& error) {
    errno = error.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, error.path.c_str());
    throw py::error_already_set();
}

Journal::Journal(const std::string& target, Codec codec, int level)
    : path_(target + ".journal"), owner_(::getpid()), codec_(codec) {
    // A journal left by a run that was killed is the only copy of that run: not replaced.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // With target "run.txt" and process 4321, an existing "run.txt.journal" stays and this run
    // writes "run.txt.4321.journal". path_ must follow, since remove() and the error messages use
    // it.
    if (fd_ < 0 && errno == EEXIST) {
        path_ = target + "." + std::to_string(owner_) + ".journal";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) {
        raise_os_error(path_);
    }
    if (codec_ != Codec::plain) {
        // The destructor does not run for an object whose constructor threw, so the descriptor and
        // the new file are given up by hand here.
        try {
            encoder_ = make_encoder(codec_, level);
        } catch (const std::exception& error) {
            ::close(fd_);
            ::unlink(path_.c_str());
            throw std::runtime_error(error.what());
        }
    }
    // Must come before the first open() or segment(): ids are positions in index_, and 0 has to be
    // the root's.
    index_.emplace_back();  // 0: the root
    put(kJournalMagic, {});
}

// A journal thus outlives its object only after abandon(), or when the process dies before it gets
// here.
Journal::~Journal() { remove(); }

// write() may take only part of the data: of 100 bytes with 60 taken, the loop goes on at byte 60
// with 40 left. An interrupted call is made again.
void Journal::put(std::string_view line, std::string_view payload) {
    const char* parts[2] = {line.data(), payload.data()};
    const size_t sizes[2] = {line.size(), payload.size()};
    for (int i = 0; i < 2; ++i) {
        const char* data = parts[i];
        size_t left = sizes[i];
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                raise_os_error(path_);
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        // Kept equal to the file's length, magic line included, because segment() derives its
        // offsets from it. After a failed write it no longer is, and run() gives the journal no
        // further work then.
        size_ += sizes[i];
    }
}

// Each call ends its piece, so the result can be decompressed by itself and put after any other
// piece. assemble() relies on this when it sets newly encoded text between copied segments.
std::string Journal::encoded(std::string_view text) {
    if (!encoder_) {
        return std::string(text);
    }
    std::string out;
    encoder_->write(text, out);
    encoder_->end_piece(out);
    return out;
}

void Journal::header(std::string_view text) {
    const std::string payload = encoded(text);
    put("H " + std::to_string(payload.size()) + "\n", payload);
}

// The new record is listed in its parent's items at the position it has in the tree, so text that
// comes before it must have gone to segment() already. The push may move index_: references from
// operator[] do not outlive this call, and the parent is looked up only after it.
uint32_t Journal::open(uint32_t parent, std::string_view name, int64_t start) {
    const auto id = static_cast<uint32_t>(index_.size());
    Deferred deferred;
    deferred.parent = parent;
    deferred.name = std::string(name);
    deferred.start = start;
    index_.push_back(std::move(deferred));
    index_[parent].items.push_back(Item{true, id, 0, 0});
    put("D " + std::to_string(id) + " " + std::to_string(parent) + " " + std::to_string(start) +
            " " + std::to_string(name.size()) + "\n",
        name);
    return id;
}

void Journal::segment(uint32_t id, std::string_view text, int64_t count, uint32_t depth) {
    if (text.empty()) {
        return;
    }
    const std::string payload = encoded(text);
    const std::string line = "S " + std::to_string(id) + " " + std::to_string(payload.size()) +
                             " " + std::to_string(count) + " " + std::to_string(depth) + "\n";
    // Taken before put() moves size_. With size_ at 1000, the line "S 2 300 11 4" and its line end
    // are 13 bytes, so the payload begins at 1013 and size_ ends at 1313.
    const uint64_t offset = size_ + line.size();
    put(line, payload);
    // Listed only once the write succeeded, so the index does not point at bytes that are not in
    // the file.
    index_[id].items.push_back(Item{false, id, offset, payload.size()});
}

void Journal::end(uint32_t id, int64_t end, bool stays) {
    Deferred& deferred = index_[id];
    deferred.end = end;
    deferred.ended = true;
    deferred.stays = stays;
    put("E " + std::to_string(id) + " " + std::to_string(end) + " " + (stays ? "1" : "0") + "\n",
        {});
}

// Heads, ends and the root's text are made here and gathered in `text`; segments come from the
// journal as they are. The two alternate, so `text` is flushed before each segment to keep the
// order.
void Journal::assemble(const std::function<void(std::string_view)>& write, std::string_view head,
                       std::string_view shown,
                       const std::function<bool(int, uint64_t, size_t)>& copy) {
    bool copying = static_cast<bool>(copy);
    TreeWriter text;
    auto flush_text = [&] {
        if (text.size() != 0) {
            write(encoded(text.text()));
            text.take();
        }
    };
    const bool terminal = ::isatty(2) == 1;
    const int64_t began = monotonic_ns();
    int64_t shown_at = 0;
    uint64_t copied = 0;
    auto progress = [&](bool last) {
        if (!terminal) {
            return;
        }
        const int64_t now = monotonic_ns();
        // Nothing is shown in the first second, then at most one line each quarter of a second: at
        // 0.9 s none, at 1.1 s the first, at 1.2 s none, at 1.4 s the next. The closing line comes
        // only if an earlier one was shown.
        if (last ? shown_at == 0 : (now - began < 1000000000 || now - shown_at < 250000000)) {
            return;
        }
        shown_at = now;
        std::fprintf(stderr, "\rvorel: writing %.*s: %.1f MB of recorded calls%s",
                     static_cast<int>(shown.size()), shown.data(),
                     static_cast<double>(copied) / 1e6, last ? ", done\n" : "");
        std::fflush(stderr);
    };

    text.put(head);
    std::string payload;
    // Depth-first over the index, without recursion: (record, next item) pairs.
    std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        // Both names refer into the stack's last element, so next++ below is remembered for the
        // return to this record. They dangle after emplace_back() or pop_back(), which is why each
        // of these is followed by continue.
        auto& [id, next] = stack.back();
        Deferred& deferred = index_[id];
        if (next == deferred.items.size()) {
            // The same condition as for writing the head below, so that heads and ends pair up. A
            // record that does not stay gets neither, and its items land in its parent's place.
            // The root is closed after the loop.
            if (id != 0 && deferred.stays && deferred.ended) {
                text.close();
            }
            stack.pop_back();
            continue;
        }
        const Item item = deferred.items[next++];
        if (item.deferred) {
            Deferred& inner = index_[item.id];
            if (inner.skipped) {
                continue;
            }
            // One that never ended (a thread whose attaching failed) holds nothing of its own.
            if (inner.stays && inner.ended) {
                text.open_ns(inner.name, inner.start, inner.end, 0);
                text.no_extra();
            }
            stack.emplace_back(item.id, 0);
            continue;
        }
        flush_text();
        // Either the whole stretch is copied or the whole payload is written below, so `copy` must
        // have put out nothing when it returns false. It is not asked again after that.
        if (copying && copy(fd_, item.offset, item.size)) {
            copied += item.size;
            progress(false);
            continue;
        }
        copying = false;  // the system cannot: read and write from here on
        payload.resize(item.size);
        size_t done = 0;
        while (done < item.size) {
            const ssize_t got = ::pread(fd_, &payload[done], item.size - done,
                                        static_cast<off_t>(item.offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // The file is shorter than the index says. pread() sets no errno at the end of a
                // file, so one is given for the error.
                if (got == 0) {
                    errno = EIO;
                }
                raise_os_error(path_);
            }
            done += static_cast<size_t>(got);
        }
        write(payload);
        copied += item.size;
        progress(false);
    }
    text.put("]\n");
    flush_text();
    progress(true);
}

// May be called again: fd_ is -1 after the first time, so the destructor does nothing after an
// explicit call.
void Journal::remove() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (::getpid() == owner_) {
            ::unlink(path_.c_str());
        }
    }
}

// With fd_ at -1 the destructor's remove() skips the unlink too, and closing the child's
// descriptor leaves the parent's open.
void Journal::abandon() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

// ---------------------------------------------------------------------------------------------
// The writer

namespace {

// The names made since `sent` of them were sent, for the writer's copy (GIL held).
std::vector<std::string> new_names(size_t& sent) {
    // With 10 names of which 7 were sent, this copies numbers 7 to 9 and sets `sent` to 10. The
    // writer appends them in job order, so a name has the same number in its copy as in g_names.
    std::vector<std::string> names(g_names.begin() + static_cast<std::ptrdiff_t>(sent),
                                   g_names.end());
    sent = g_names.size();
    return names;
}

}  // namespace

Recording::Stream::Stream(std::unique_ptr<Journal> journal_made, const Options& options,
                          ClockReading started, int mode, double zin_threshold, uint64_t base,
                          uint32_t tree_depth, int64_t tree_count)
    : owned_journal(std::move(journal_made)),
      journal(*owned_journal),
      analysis(options, mode == 0, zin_threshold, started.ns),
      options_(options),
      started_ns_(started.ns),
      base_(base),
      tree_depth_(tree_depth),
      tree_count_(tree_count),
      clock_(started) {
    // Last, when every member is built, because run() uses them from its first moment.
    start_writer();
}

void Recording::Stream::start_writer() {
    // Signals are the program's: the writer takes none, so that they reach its threads (a
    // signal taken here would wait for the main thread to wake by itself).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits the mask of the one that makes it, so the signals are blocked around
    // the creation and the caller's mask is put back on both ways out.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        writer_ = new std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// run() returns on this flag only when the queue is empty, so the jobs handed over so far are done
// first.
void Recording::Stream::pause() noexcept {
    if (writer_ == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pausing_ = true;
    }
    end_writer();
    std::lock_guard<std::mutex> lock(mutex_);
    // Left set, it would make the next writer end as soon as its queue ran empty.
    pausing_ = false;
}

// The caller sets ending_ or pausing_ under the mutex first; without one of them the writer would
// go on waiting and the join would not return.
void Recording::Stream::end_writer() noexcept {
    changed_.notify_all();
    // The writer may need the interpreter (compression through the Python modules).
    PyThreadState* state = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    writer_->join();
    if (state != nullptr) {
        PyEval_RestoreThread(state);
    }
    delete writer_;
    // Null means that no writer runs; push() and drain() start one when they find it so.
    writer_ = nullptr;
}

// Reached with a writer still running when drain() was not called, as when starting failed. The
// error set here makes run() skip the work of the jobs left, so that the join does not wait for
// them to be written.
Recording::Stream::~Stream() {
    if (writer_ == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        error_ = error_.empty() ? "the recording ended before it stopped" : error_;
    }
    end_writer();
}

// Only windows are counted and may wait; thread and stop jobs join the queue at once.
void Recording::Stream::push(Job job) {
    if (writer_ == nullptr) {
        start_writer();  // after a fork
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (job.kind == Job::window) {
        if (pending_.size() <= job.number) {
            pending_.resize(job.number + 1, 0);
        }
        // A thread with 16 windows pending waits until one is done, even if the others have none.
        // An error counts as room, so that no thread is held up once nothing is written any more.
        auto room = [&] {
            return (pending_[job.number] < kPendingWindows &&
                    pending_in_all_ < kPendingWindowsInAll) ||
                   !error_.empty();
        };
        if (!room()) {
            // Other threads run meanwhile, and the writer may need the interpreter.
            lock.unlock();
            PyThreadState* state = PyEval_SaveThread();
            lock.lock();
            changed_.wait(lock, room);
            // The mutex is let go before the GIL is asked for. A thread holding the GIL may be
            // waiting for this mutex in push(), and each would then wait for the other.
            lock.unlock();
            PyEval_RestoreThread(state);
            lock.lock();
        }
        ++pending_[job.number];
        ++pending_in_all_;
    }
    // Taken in the order of the jobs: a thread that waited above may come after another.
    job.names = new_names(names_sent);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
}

void Recording::Stream::drain() {
    if (writer_ == nullptr) {
        start_writer();  // after a fork: for the jobs that wait
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    end_writer();
    // The writer has been joined, so its fields are read without the mutex. A system error keeps
    // its number, which finish_stream() needs; other failures carry only their text.
    if (errno_ != 0) {
        throw JournalError(errno_, journal.path());
    }
    if (!error_.empty()) {
        throw std::runtime_error("the streamed recording could not be written: " + error_);
    }
}

// The std::thread object is dropped and not deleted, because destroying one that was not joined
// ends the process. With writer_ null the destructor does not try to join either.
void Recording::Stream::abandon() noexcept {
    writer_ = nullptr;  // the parent's thread, which does not run here
    journal.abandon();
}

void Recording::Stream::run() noexcept {
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !jobs_.empty() || ending_ || pausing_; });
            // The queue is tested here, not the flags: jobs still waiting are done before the
            // writer ends.
            if (jobs_.empty()) {
                return;  // ending, or paused with nothing left to do
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::string failure;
        int failure_errno = 0;
        // After a failure the jobs are still taken and counted off below, so that waiting threads
        // get on and drain() comes to an end.
        if (error_.empty()) {
            try {
                work(job);
            } catch (const JournalError& error) {
                failure = error.what();
                failure_errno = error.error;
            } catch (const std::exception& error) {
                failure = error.what();
            } catch (...) {
                failure = "unknown error";
            }
        }
        job.words.clear();  // the memory goes back before the thread may hand over more
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first failure is the one reported.
            if (!failure.empty() && error_.empty()) {
                error_ = failure;
                errno_ = failure_errno;
            }
            if (job.kind == Job::window) {
                --pending_[job.number];
                --pending_in_all_;
            }
        }
        changed_.notify_all();
    }
}

void Recording::Stream::work(Job& job) {
    // Before anything else, because the words of this very job may use these names.
    for (std::string& name : job.names) {
        names.push_back(std::move(name));
    }
    switch (job.kind) {
        // Makes the state that the thread's windows look up by number. With all threads recorded
        // its calls go under a deferred record of its own; otherwise straight under the root, 0.
        case Job::thread: {
            if (threads_.size() <= job.number) {
                threads_.resize(job.number + 1);
            }
            ThreadState& thread = threads_[job.number];
            thread.root = options_.all_threads ? journal.open(0, job.label, job.start_ns) : 0;
            return;
        }
        case Job::stop:
            // Pushed ahead of the last windows, which need stop_rel_ for the threads that were
            // still running.
            clock_.add(job.reading);
            stop_rel_ = job.reading.ns - started_ns_;
            return;
        case Job::window:
            break;
    }
    ThreadState& thread = threads_[job.number];
    if (!job.last) {
        // The clock gets the hand-over's reading before the window is decoded, because the
        // analysis converts the window's times with clock_.
        clock_.add(job.reading);
        window(thread, job.words, false, 0);
        return;
    }
    const int64_t end_rel = job.end_ticks >= 0 ? clock_.ns_after(job.end_ticks) : stop_rel_;
    window(thread, job.words, true, end_rel);
    // The calls went straight under the root here, so there is no activity record to end.
    if (!options_.all_threads) {
        analysis.finish_thread(thread.analysis, kRootCaller, false, 0, end_rel);
        return;
    }
    Journal::Deferred& activity = journal[thread.root];
    // Its record was opened when the thread was attached and cannot be taken back, so it is marked
    // and assemble() passes over it.
    if (!job.recorded) {
        activity.skipped = true;
        return;
    }
    const int64_t attached_rel = clock_.ns_after(job.attached_ticks);
    // Replaces the provisional name and start in the index, from which the final file is made; the
    // line written to the journal at open() keeps the first ones.
    activity.name = job.label;
    activity.start = started_ns_ + attached_rel;
    // The number fills only the low 32 bits and the mark is bit 32, so thread 3 is caller
    // 4294967299 and two threads do not share one.
    const bool kept = analysis.finish_thread(thread.analysis, kThreadCaller | job.number, true,
                                             attached_rel, end_rel);
    journal.end(thread.root, started_ns_ + end_rel, kept);
}

// One window of a thread's log: the calls that ended in it go to the journal as text, those
// still open are carried (or, when it is the thread's last, end at `end_rel`). The decisions
// are those analyse() takes over a whole log.
void Recording::Stream::window(ThreadState& thread, Window& words, bool last, int64_t end_rel) {
    // Both passes visit the same words in the same order, so a call's number within the window
    // means the same in each.
    auto for_each_word = [&](auto&& visit) {
        for (auto& [chunk, used] : words) {
            for (size_t i = 0; i < used; ++i) {
                visit(chunk.get() + i);
            }
        }
    };
    std::vector<Analysis::Open> stack;
    stack.reserve(thread.analysis.carried.size() + 64);
    std::vector<CarriedCall> carried;
    std::unordered_map<size_t, int64_t> long_ends;
    // Pass 2 still starts from the old list, so the new one is built apart and replaces it at the
    // very end.
    const std::vector<CarriedCall>& carried_before = thread.analysis.carried;
    // The calls opened in this window that are still open become deferred records in pass 2,
    // where their place among their parent's insides is known.
    size_t next_new = analysis.decide(
        thread.analysis, names, clock_, for_each_word, last, end_rel, &long_ends, stack, carried,
        [&](const CarriedCall& call, int64_t end, bool stays) {
            // This may precede the segments of this window that lie inside the call. assemble()
            // goes by the index, where they are still added to the record, so the order in the
            // file does not matter to it.
            journal.end(static_cast<uint32_t>(call.place), started_ns_ + end, stays);
        });
    // Pass 2: the text. Records of calls that ended go to the segment of the innermost deferred
    // record; a call still open starts a deferred record of its own.
    std::vector<uint32_t> deferred;  // the deferred records open, innermost last
    deferred.reserve(carried_before.size() + 8);
    // Example: A is carried, and the window holds start B, end, end, start C. B's text goes to A's
    // record, the second end takes A off this list, and C goes under what is innermost then.
    for (const CarriedCall& call : carried_before) {
        deferred.push_back(static_cast<uint32_t>(call.place));
    }
    auto innermost = [&] { return deferred.empty() ? thread.root : deferred.back(); };
    TreeWriter text;
    // Writes to the record that is innermost at this moment, so it must run before `deferred`
    // changes; otherwise text would land inside the wrong call.
    auto flush = [&] {
        if (text.size() != 0) {
            journal.segment(innermost(), text.text(),
                            tree_count_ + static_cast<int64_t>(analysis.discovered),
                            static_cast<uint32_t>(std::min<uint64_t>(
                                analysis.depth_with(base_, tree_depth_), UINT32_MAX)));
            text.take();
        }
    };
    std::vector<uint64_t*> opened;  // name words of the calls opened in this window, still open
    bool open_next = false;
    int64_t pending_time = 0;
    size_t calls = 0;
    // A start is two words: one with its low bit set and the time above it (2001 is time 1000),
    // then the name word. A word with the low bit clear, met where no name word is due, is an end.
    // An end does not say whose it is; the stacks tell.
    for_each_word([&](uint64_t* word) {
        if (open_next) {
            open_next = false;
            const size_t call = calls++;
            opened.push_back(word);
            // This call is still open at the window's end. The text so far belongs before it, in
            // the outer record, and what follows goes inside it.
            if (*word & kKeptBit) {
                flush();
                // The carried calls new in this window are taken in the order they began, the
                // order in which this pass meets them.
                CarriedCall& carry = carried[next_new++];
                const uint32_t id =
                    journal.open(innermost(), names[name_of(*word)], started_ns_ + carry.start);
                // The next window finds the record again through this.
                carry.place = id;
                deferred.push_back(id);
            } else if (*word & kStaysBit) {
                // The word holds the duration: time 1000 and span 250 give an end of 1250. The
                // largest value the field can hold means that the end did not fit and stands in
                // long_ends under the call's number.
                const uint64_t span = (*word >> kSpanShift) & kLongSpan;
                const int64_t end = span == kLongSpan ? long_ends.at(call)
                                                      : pending_time + static_cast<int64_t>(span);
                text.open_ns(names[name_of(*word)], started_ns_ + pending_time, started_ns_ + end,
                             0);
                text.no_extra();
                // Keeps the buffer bounded in a window of many calls. The text goes on in the next
                // segment of the same deferred record.
                if (text.size() >= (size_t(1) << 20)) {
                    flush();
                }
            }
            return;
        }
        if (*word & 1u) {
            open_next = true;
            pending_time = static_cast<int64_t>(*word >> 1);
        } else if (!opened.empty()) {
            // An end belongs to the newest call opened in this window, and to a carried call only
            // when none of those is left. A call without kStaysBit wrote no head, so it gets no
            // end.
            if (*opened.back() & kStaysBit) {
                text.close();
            }
            opened.pop_back();
        } else if (!deferred.empty()) {
            // A carried call ended: what came before it was inside it.
            flush();
            // Its end was already recorded during pass 1; here only the place for the following
            // text changes.
            deferred.pop_back();
        }
    });
    // In the last window every call ended: those still open were closed at the thread's end.
    for (; !opened.empty(); opened.pop_back()) {
        // In a window that is not the last, the calls left here are those with deferred records of
        // their own. They have no head in `text`, so kStaysBit must not be set on them.
        if (*opened.back() & kStaysBit) {
            text.close();
        }
    }
    flush();
    thread.analysis.carried = std::move(carried);
}

// ---------------------------------------------------------------------------------------------
// The recording's side

size_t stream_window_words() {
    const char* words = std::getenv("VOREL_STREAM_WINDOW");
    if (words == nullptr || *words == '\0') {
        return kStreamWindowWords;
    }
    // "1000" gives 1000 and "5" gives 16. Text that is no number reads as 0 and so gives 16 as
    // well.
    return std::max<size_t>(std::strtoull(words, nullptr, 10), 16);
}

std::unique_ptr<Journal> make_journal(const std::string& target) {
    const Codec codec = codec_for_name(target);
    try {
        // The fastest levels, as for the text written at the stop (tree_text.cpp): the writer
        // keeps up with the program.
        return std::make_unique<Journal>(target, codec, 1);
    } catch (const JournalError& error) {
        raise_journal_error(error);
    }
}

void Recording::start_stream() {
    const Tree& tree = *tree_;
    if (!journal_) {
        // The first start moves journal_ into the stream, so a second one finds it empty.
        throw std::runtime_error("a streamed recording records once; make a new one");
    }
    // The base depth counts one more level when each thread has an activity of its own: 2 open
    // activities give 3. finish_stream() must compute it in the same way.
    stream_ = std::make_unique<Stream>(
        std::move(journal_), options_, started_, tree.mode, tree.zin_threshold,
        tree.stk.size() + (options_.all_threads ? 1 : 0), tree.depth, tree.count);
    try {
        // The tree's fields and root as they are now, for a journal left behind: the final
        // file gets them as they are at the stop.
        const py::object text = text_head();
        Py_ssize_t size = 0;
        const char* head = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (head == nullptr) {
            throw py::error_already_set();
        }
        // Written by this thread although the writer already exists: the journal has no lock, so
        // no job may be pushed before this line. `head` points into `text`, which has to live
        // until then.
        stream_->journal.header(std::string_view(head, static_cast<size_t>(size)));
    } catch (const JournalError& error) {
        // Ends the writer and removes the journal before the Python error is raised.
        stream_.reset();
        raise_journal_error(error);
    } catch (...) {
        stream_.reset();
        throw;
    }
}

// Needs the GIL. False means that a Python error is set. A failure of the writer does not show
// here; it waits for drain().
bool Recording::hand_over(ThreadLog& log) noexcept {
    try {
        if (!stream_) {
            keep_window(log, false, 0);
            return true;
        }
        Stream::Job job;
        job.kind = Stream::Job::window;
        job.number = log.number;
        // Read after the thread's last event in these words, so the reading is not earlier than
        // any of them.
        job.reading = read_clocks();
        job.words = log.take_words();
        stream_->push(std::move(job));
        return true;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base, to become a MemoryError and not a
        // RuntimeError.
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return false;
}

// Must be called before the thread's first hand_over(), since the writer looks up the state this
// job makes.
void Recording::stream_thread(ThreadLog& log) {
    Stream::Job job;
    job.kind = Stream::Job::thread;
    job.number = log.number;
    if (options_.all_threads) {
        // Named and timed at the stop; until then, for a journal left behind, as far as is
        // known now.
        job.label = thread_label(log);
        job.start_ns = started_.ns +
                       TickScale(started_, read_clocks()).ns_after(log.attached - started_.ticks);
    }
    stream_->push(std::move(job));
}

void Recording::finish_stream() {
    Stream& stream = *stream_;
    Stream::Job stop;
    stop.kind = Stream::Job::stop;
    stop.reading = stopped_;
    stream.push(std::move(stop));
    // Each log gets a last job, even without calls, because only that job ends or skips the
    // thread's record.
    for (const auto& log : logs_) {
        log->release_keys();
        calls_seen_ += log->events;
        Stream::Job job;
        job.kind = Stream::Job::window;
        job.number = log->number;
        job.words = log->take_words();
        job.last = true;
        job.recorded = log->events > 0;
        job.attached_ticks = log->attached - started_.ticks;
        // For a thread still running, -1 makes the writer take the time of the stop job.
        job.end_ticks = log->finished() ? log->finished_at - started_.ticks : -1;
        if (options_.all_threads && job.recorded) {
            job.label = thread_label(*log);
            log->label = job.label;
            ++threads_seen_;
        }
        stream.push(std::move(job));
        log->release();
    }
    try {
        // The analysis is read only after this, when the writer has ended. Failures other than the
        // journal's go on to the caller.
        stream.drain();
    } catch (const JournalError& error) {
        // The recording is whole; its file cannot be made: write_tree_text() says so.
        write_failure_ = error.error;
    }
    if (!options_.all_threads) {
        threads_seen_ = logs_.empty() ? 0 : 1;
    }
    Analysis& analysis = stream.analysis;
    const uint64_t base = tree_->stk.size() + (options_.all_threads ? 1 : 0);
    discovered_ = analysis.discovered;
    activities_ = analysis.activities;
    short_calls_ = std::move(analysis.short_calls);
    // The depth is computed in 64 bits and capped, so that a larger one does not wrap round to a
    // small number.
    depth_ = static_cast<uint32_t>(
        std::min<uint64_t>(analysis.depth_with(base, tree_->depth), UINT32_MAX));
    stats_.assign(analysis.sums.size(), FunctionStats{});
    for (size_t id = 0; id < analysis.sums.size(); ++id) {
        const Analysis::Sums& sums = analysis.sums[id];
        // Nanoseconds become seconds: 2500000000 gives 2.5.
        stats_[id] = FunctionStats{sums.calls, static_cast<double>(sums.total) * 1e-9,
                                   static_cast<double>(sums.self) * 1e-9};
    }
    pending_ = true;
}

}  // namespace vorel::tracer
