#include "tracer/record/analyse.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "tracer/record/glob.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/thread_log.hpp"

namespace vorel::tracer {

bool Analysis::dropped(int64_t start, int64_t end) const {
    if (!concise_) {
        return false;
    }
    const double threshold_ns = threshold_ * 1e9;
    const auto span = static_cast<double>(end >= start ? end - start : start - end);
    if (span > threshold_ns + 1.0) {
        return false;
    }
    if (span < threshold_ns - 1.0) {
        return true;
    }
    return threshold_ >
           std::abs(seconds_of_ns(started_ns_ + end) - seconds_of_ns(started_ns_ + start));
}

// Whether a name passes include/exclude, decided once per name.
bool Analysis::name_passes(const std::vector<std::string>& names, uint32_t id) {
    int8_t& passes = passes_[id];
    if (passes < 0) {
        const char* name = names[id].c_str();
        bool keep = options_.include.empty();
        for (const auto& pattern : options_.include) {
            keep = keep || glob_match(pattern.c_str(), name);
        }
        for (const auto& pattern : options_.exclude) {
            keep = keep && !glob_match(pattern.c_str(), name);
        }
        passes = keep ? 1 : 0;
    }
    return passes == 1;
}

bool Analysis::finish_thread(ThreadAnalysis& thread, uint64_t caller, bool activity,
                             int64_t attached_rel, int64_t end_rel) {
    bool kept = true;
    if (activity) {
        kept = thread.stays_inside || !dropped(attached_rel, end_rel);
        ++discovered;
        kept_any_ = kept_any_ || kept;
    }
    ShortCalls::settle(thread.pending, 0, caller, kept, short_calls);
    return kept;
}

void Analysis::reserve(ThreadAnalysis& thread, size_t names) {
    if (passes_.size() < names) {
        passes_.resize(names, -1);
    }
    if (sums.size() < names) {
        sums.resize(names);
    }
    if (thread.on_stack.size() < names) {
        thread.on_stack.resize(names, 0);
    }
}

// An unstreamed recording's window of a thread's log, analysed in place: the words of the calls
// the tree keeps, and of those still open, go to the log's kept words; the log is empty
// afterwards. In the last window (`last`) every call ends, those still open at `end_rel`.
//
// All the room the window needs is made first: when memory runs out there, nothing has changed
// and the window stays in the log for the stop to analyse. Should memory run out later, the
// recording cannot be finished (analysis_failed_).
void Recording::keep_window(ThreadLog& log, bool last, int64_t end_rel) {
    const size_t carried_before = log.analysis.carried.size();
    size_t most_open = carried_before;
    {
        size_t open = carried_before;
        bool open_next = false;
        log.for_each_word([&](const uint64_t* word) {
            if (open_next) {
                open_next = false;
                most_open = std::max(most_open, ++open);
            } else if (*word & 1u) {
                open_next = true;
            } else if (open > 0) {
                --open;
            }
        });
    }
    analysis_->reserve(log.analysis, g_names.size());
    std::vector<Analysis::Open> stack;
    stack.reserve(most_open);
    std::vector<CarriedCall> carried;
    carried.reserve(most_open);
    std::vector<std::pair<uint64_t*, bool>> opened;  // name words, and whether it is kept
    opened.reserve(most_open);
    // What is kept of a window is some of its words, and at the last a return for each call
    // still open.
    log.kept.reserve(log.held() + (last ? most_open : 0));
    if (!last) {
        clock_->add(read_clocks());  // the window's times lie before this reading
    }

    try {
        WordStore& kept = log.kept;
        size_t next_new = analysis_->decide(
            log.analysis, g_names, *clock_, [&](auto&& visit) { log.for_each_word(visit); }, last,
            end_rel, nullptr, stack, carried,
            [&](const CarriedCall& call, int64_t end, bool stays) {
                uint64_t& word = kept[call.place];
                const auto span = static_cast<uint64_t>(end - call.start);
                word |= (end >= call.start && span < kLongSpan ? span : kLongSpan) << kSpanShift;
                if (stays) {
                    word |= kStaysBit;
                }
            });

        // The second pass: what is kept, in order. A call still open is kept as it opened,
        // and marked when it ends.
        size_t carried_open = carried_before;
        bool open_next = false;
        int64_t pending_time = 0;
        log.for_each_word([&](uint64_t* word) {
            if (open_next) {
                open_next = false;
                const bool still_open = (*word & kKeptBit) != 0;
                const bool stays = (*word & kStaysBit) != 0;
                if (still_open || stays) {
                    kept.push_back((static_cast<uint64_t>(pending_time) << 1) | 1u);
                    if (still_open) {
                        CarriedCall& carry = carried[next_new++];
                        carry.place = kept.size();
                        carry.call = log.kept_calls;
                        kept.push_back(name_of(*word));
                    } else {
                        kept.push_back(*word);
                    }
                    ++log.kept_calls;
                }
                opened.emplace_back(word, still_open || stays);
                return;
            }
            if (*word & 1u) {
                open_next = true;
                pending_time = static_cast<int64_t>(*word >> 1);
            } else if (!opened.empty()) {
                if (opened.back().second) {
                    kept.push_back(*word);
                }
                opened.pop_back();
            } else if (carried_open > 0) {
                kept.push_back(*word);  // a call carried from an earlier window ended
                --carried_open;
            }
        });
        if (last) {
            // Every call ended: those still open at the thread's end.
            const uint64_t end_word = static_cast<uint64_t>(end_rel) << 1;
            for (; !opened.empty(); opened.pop_back()) {
                if (opened.back().second) {
                    kept.push_back(end_word);
                }
            }
            for (; carried_open > 0; --carried_open) {
                kept.push_back(end_word);
            }
        }
    } catch (...) {
        analysis_failed_ = true;
        throw;
    }
    log.analysis.carried = std::move(carried);
    log.rewind(last || log.finished());
}

namespace {

// The ends of the kept calls whose span is too long for their name word, from their returns.
void find_long_ends(ThreadLog& log) {
    std::vector<std::pair<uint64_t*, size_t>> opened;  // name words and their numbers
    bool open_next = false;
    size_t calls = 0;
    log.for_each_kept([&](uint64_t* word) {
        if (open_next) {
            open_next = false;
            opened.emplace_back(word, calls++);
        } else if (*word & 1u) {
            open_next = true;
        } else if (!opened.empty()) {
            if (((*opened.back().first >> kSpanShift) & kLongSpan) == kLongSpan) {
                log.long_ends.emplace(opened.back().second, static_cast<int64_t>(*word >> 1));
            }
            opened.pop_back();
        }
    });
}

}  // namespace

// The last window of every log: which calls the tree keeps, when each ends, the functions'
// figures, and the counts and depth the tree will have. Nothing of the tree changes.
void Recording::analyse() {
    clock_->add(stopped_);
    const int64_t stop_rel = stopped_.ns - started_.ns;
    auto rel_ns = [&](int64_t ticks) { return clock_->ns_after(ticks - started_.ticks); };
    std::vector<ThreadLog*> recorded;
    for (const auto& log : logs_) {
        log->release_keys();
        if (log->events > 0) {
            recorded.push_back(log.get());
        }
    }
    threads_seen_ = options_.all_threads ? recorded.size() : (logs_.empty() ? 0 : 1);
    for (ThreadLog* log : recorded) {
        calls_seen_ += log->events;
        log->end_rel = log->finished() ? rel_ns(log->finished_at) : stop_rel;
        keep_window(*log, true, log->end_rel);
        find_long_ends(*log);
        if (options_.all_threads) {
            log->label = thread_label(*log);
            log->attached_rel = rel_ns(log->attached);
        }
        log->label_kept = analysis_->finish_thread(
            log->analysis, options_.all_threads ? kThreadCaller | log->number : kRootCaller,
            options_.all_threads, log->attached_rel, log->end_rel);
    }
    // Levels of the tree's stack above the recorded activities: what is open in it now, and
    // each thread's activity.
    const uint64_t base = tree_->stk.size() + (options_.all_threads ? 1 : 0);
    depth_ = static_cast<uint32_t>(
        std::min<uint64_t>(analysis_->depth_with(base, tree_->depth), UINT32_MAX));
    discovered_ = analysis_->discovered;
    activities_ = analysis_->activities;
    short_calls_ = std::move(analysis_->short_calls);
    stats_.assign(analysis_->sums.size(), FunctionStats{});
    for (size_t id = 0; id < analysis_->sums.size(); ++id) {
        const Analysis::Sums& sums = analysis_->sums[id];
        stats_[id] = FunctionStats{sums.calls, static_cast<double>(sums.total) * 1e-9,
                                   static_cast<double>(sums.self) * 1e-9};
    }
    analysis_.reset();
    pending_ = true;
}

}  // namespace vorel::tracer
