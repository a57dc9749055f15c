#include "tracer/record/analyse.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "tracer/record/glob.hpp"
#include "tracer/record/names.hpp"
#include "tracer/record/short_calls.hpp"

namespace vorel::tracer {

// One pass over every log: which calls the build discovers (the volume controls), which of them
// the tree keeps (in concise mode it drops a closed leaf shorter than its threshold, computed
// here on the very values it will be given), when each call ends, the functions' figures, and
// the counts and depth the tree will have. Nothing of the tree changes.
void Recording::analyse() {
    // Which names pass include/exclude, decided once per name.
    std::vector<int8_t> passes(g_names.size(), -1);
    auto name_passes = [&](uint32_t id) {
        if (passes[id] < 0) {
            const char* name = g_names[id].c_str();
            bool keep = options_.include.empty();
            for (const auto& pattern : options_.include) {
                keep = keep || glob_match(pattern.c_str(), name);
            }
            for (const auto& pattern : options_.exclude) {
                keep = keep && !glob_match(pattern.c_str(), name);
            }
            passes[id] = keep ? 1 : 0;
        }
        return passes[id] == 1;
    };
    const auto min_ns = static_cast<int64_t>(options_.min_duration * 1e9);
    auto seconds = [&](int64_t rel) { return seconds_of_ns(started_.ns + rel); };
    // Nanoseconds after the start of a time in ticks.
    auto rel_ns = [&](int64_t ticks) { return scale_.ns_after(ticks - started_.ticks); };
    const bool concise = tree_->mode == 0;
    const double threshold = tree_->zin_threshold;
    // Whether the tree drops an activity from `start` to `end` with nothing kept inside: the
    // test of the tree's own finish, on the same numbers. The difference of the two seconds is
    // the span in nanoseconds to a tiny fraction of one, so only spans within a nanosecond of
    // the threshold need the test itself.
    const double threshold_ns = threshold * 1e9;
    auto dropped = [&](int64_t start, int64_t end) {
        if (!concise) {
            return false;
        }
        const auto span = static_cast<double>(end >= start ? end - start : start - end);
        if (span > threshold_ns + 1.0) {
            return false;
        }
        if (span < threshold_ns - 1.0) {
            return true;
        }
        return threshold > std::abs(seconds(end) - seconds(start));
    };
    const int64_t stop_rel = stopped_.ns - started_.ns;
    std::vector<uint32_t> on_stack(g_names.size(), 0);
    struct Sums {
        uint64_t calls = 0;
        int64_t total = 0;  // nanoseconds
        int64_t self = 0;
    };
    std::vector<Sums> sums_of(g_names.size());
    // Levels of the tree's stack above the recorded activities: what is open in it now, and
    // each thread's activity.
    const uint64_t base = tree_->stk.size() + (options_.all_threads ? 1 : 0);
    uint64_t depth = tree_->depth;

    struct Open {
        uint64_t* name_word;
        int64_t start;
        size_t call;        // its place among the calls of the log, for its end
        int64_t depth;      // levels of activities that pass the name filters, this one included
        int64_t children;   // time spent in calls inside, for self time
        bool named;         // its name passes the include/exclude patterns
        bool passes;        // ... and its depth is kept
        bool kept_inside;   // a call inside is discovered
        bool stays_inside;  // a call inside is kept by the tree
        size_t short_from;  // where its short calls begin in `pending`
    };
    std::vector<Open> stack;
    std::vector<ShortCalls::Pending> pending;
    short_calls_.clear();
    ThreadLog* current = nullptr;
    auto close = [&](int64_t now) {
        Open call = stack.back();
        stack.pop_back();
        const uint64_t span = static_cast<uint64_t>(now - call.start);
        if (now >= call.start && span < kLongSpan) {
            *call.name_word |= span << kSpanShift;
        } else {
            current->long_ends.emplace(call.call, now);
            *call.name_word |= kLongSpan << kSpanShift;
        }
        const uint32_t id = name_of(*call.name_word);
        const int64_t duration = now - call.start;
        const bool keep = call.passes && (duration >= min_ns || call.kept_inside);
        const bool stays = keep && (call.stays_inside || !dropped(call.start, now));
        if (keep) {
            *call.name_word |= kKeptBit;
            ++discovered_;
        }
        if (stays) {
            *call.name_word |= kStaysBit;
            ++activities_;
            depth = std::max<uint64_t>(depth, base + static_cast<uint64_t>(call.depth));
        }
        // A call left out by name is no function of the summary either: its own time is its
        // caller's, as its inner calls are the caller's children.
        --on_stack[id];
        if (call.named) {
            ShortCalls::settle(pending, call.short_from, id, stays, short_calls_);
        }
        if (call.passes && !stays) {
            ShortCalls::note(pending, stack.empty() ? 0 : stack.back().short_from, id, duration,
                             duration - call.children, on_stack[id] == 0);
        }
        if (call.named) {
            Sums& sums = sums_of[id];
            ++sums.calls;
            sums.self += duration - call.children;
            if (on_stack[id] == 0) {
                sums.total += duration;
            }
        }
        if (!stack.empty()) {
            Open& parent = stack.back();
            parent.children += call.named ? duration : call.children;
            // What a call that is not discovered holds goes to its caller.
            parent.kept_inside |= keep || (!call.passes && call.kept_inside);
            parent.stays_inside |= stays || (!keep && call.stays_inside);
        }
        return stays || (!keep && call.stays_inside);
    };

    std::vector<ThreadLog*> recorded;
    for (const auto& log : logs_) {
        log->release_keys();
        if (log->events > 0) {
            recorded.push_back(log.get());
        }
    }
    threads_seen_ = options_.all_threads ? recorded.size() : (logs_.empty() ? 0 : 1);
    for (ThreadLog* log : recorded) {
        current = log;
        calls_seen_ += log->events;
        bool open_next = false;
        int64_t pending_time = 0;
        size_t calls = 0;
        bool stays_inside = false;
        log->for_each_word([&](uint64_t* word) {
            if (open_next) {
                open_next = false;
                const uint32_t id = static_cast<uint32_t>(*word);
                const int64_t parent_depth = stack.empty() ? 0 : stack.back().depth;
                const bool named = name_passes(id);
                const int64_t level = parent_depth + (named ? 1 : 0);
                const bool kept_level = options_.max_depth < 0 || level <= options_.max_depth;
                ++on_stack[id];
                stack.push_back(Open{word, pending_time, calls++, level, 0, named,
                                     named && kept_level, false, false, pending.size()});
                return;
            }
            // The time, from here on in nanoseconds after the start.
            const int64_t rel = scale_.ns_after(static_cast<int64_t>(*word >> 1));
            *word = (static_cast<uint64_t>(rel) << 1) | (*word & 1u);
            if (*word & 1u) {
                open_next = true;
                pending_time = rel;
            } else if (!stack.empty()) {
                const bool top_level = stack.size() == 1;
                stays_inside |= close(rel) && top_level;
            }
        });
        log->end_rel = log->finished() ? rel_ns(log->finished_at) : stop_rel;
        while (!stack.empty()) {
            const bool top_level = stack.size() == 1;
            stays_inside |= close(log->end_rel) && top_level;
        }
        const uint64_t top = options_.all_threads ? kThreadCaller | log->number : kRootCaller;
        if (options_.all_threads) {
            log->label = thread_label(*log);
            log->attached_rel = rel_ns(log->attached);
            const int64_t attached = log->attached_rel;
            log->label_kept = stays_inside || !dropped(attached, log->end_rel);
            ShortCalls::settle(pending, 0, top, log->label_kept, short_calls_);
        } else {
            ShortCalls::settle(pending, 0, top, true, short_calls_);
        }
        if (options_.all_threads) {
            ++discovered_;
            if (log->label_kept) {
                depth = std::max<uint64_t>(depth, base);
            }
        }
    }
    depth_ = static_cast<uint32_t>(std::min<uint64_t>(depth, UINT32_MAX));
    stats_.assign(sums_of.size(), FunctionStats{});
    for (size_t id = 0; id < sums_of.size(); ++id) {
        stats_[id] = FunctionStats{sums_of[id].calls, static_cast<double>(sums_of[id].total) * 1e-9,
                                   static_cast<double>(sums_of[id].self) * 1e-9};
    }
    pending_ = true;
}

}  // namespace vorel::tracer
