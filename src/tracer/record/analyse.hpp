// The analysis of the recorded calls, window by window: which calls the tree keeps, when each
// ends, the functions' figures and the short calls. A streamed recording writes what a window
// keeps to its journal; an unstreamed one keeps it in its log (ThreadLog::kept) and lets go of
// the rest, so that a call that is not kept costs nothing once its window is analysed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tracer/record/clock.hpp"
#include "tracer/record/recording.hpp"
#include "tracer/record/short_calls.hpp"

namespace vorel::tracer {

// Marks on the name word of a call. In a window being analysed: its span in nanoseconds (a
// span too long for the word is kept aside, kLongSpan) and kStaysBit once it ended and the tree
// keeps it (it is discovered and not dropped as a zero-span leaf in concise mode), kKeptBit when
// it is still open at the end of the window. In an unstreamed log's kept words: span and
// kStaysBit, so that the tree or its text can be made as the calls open.
inline constexpr uint64_t kKeptBit = uint64_t(1) << 63;
inline constexpr uint64_t kStaysBit = uint64_t(1) << 62;
inline constexpr int kSpanShift = 32;
inline constexpr uint64_t kLongSpan = (uint64_t(1) << 30) - 1;
inline constexpr uint64_t kNameMask = 0xffffffffu;

inline uint32_t name_of(uint64_t word) { return static_cast<uint32_t>(word & kNameMask); }

// The end of the call whose name word is `word`, the `call`-th of its words, opened at `start`;
// `long_ends` holds the ends of those too long for the word, by their number.
inline int64_t end_of(const std::unordered_map<size_t, int64_t>& long_ends, uint64_t word,
                      size_t call, int64_t start) {
    const uint64_t span = (word >> kSpanShift) & kLongSpan;
    return span == kLongSpan ? long_ends.at(call) : start + static_cast<int64_t>(span);
}

// A call still open at the end of the window its thread's log was last analysed in: what the
// analysis of the calls that end later needs of it.
struct CarriedCall {
    uint32_t name;
    uint64_t place;     // where its record waits: a journal's deferred record, or a kept word
    size_t call;        // its number among the kept words' calls (unstreamed)
    int64_t start;      // nanoseconds after the start of the recording
    int64_t depth;      // levels of activities that pass the name filters, this one included
    int64_t children;   // time spent in calls inside, for self time
    bool named;         // its name passes the include/exclude patterns
    bool passes;        // ... and its depth is kept
    bool kept_inside;   // a call inside is discovered
    bool stays_inside;  // a call inside is kept by the tree
    size_t short_from;  // where its short calls begin in the thread's pending ones
};

// What the analysis of one thread carries from a window to the next.
struct ThreadAnalysis {
    std::vector<CarriedCall> carried;
    std::vector<ShortCalls::Pending> pending;  // short calls whose caller is still open
    std::vector<uint32_t> on_stack;            // by name id: its calls open in the thread
    bool stays_inside = false;                 // a call at the thread's top level is kept
};

// The decisions for every thread of a recording, and their sums.
class Analysis {
public:
    // With the tree's mode and threshold of zero-span leaves; times are nanoseconds after
    // `started_ns`.
    Analysis(const Options& options, bool concise, double threshold, int64_t started_ns)
        : options_(options),
          concise_(concise),
          threshold_(threshold),
          started_ns_(started_ns),
          min_ns_(static_cast<int64_t>(options.min_duration * 1e9)) {}

    struct Sums {
        uint64_t calls = 0;
        int64_t total = 0;  // nanoseconds, recursion counted once
        int64_t self = 0;
    };
    uint64_t discovered = 0;  // activities the tree discovers, those it drops included
    uint64_t activities = 0;  // ... and keeps, thread activities not counted
    std::vector<Sums> sums;   // by name id
    ShortCalls::Table short_calls;

    // Whether the tree drops an activity from `start` to `end` (nanoseconds after the start)
    // with nothing kept inside: the test of the tree's own finish, on the same numbers. The
    // difference of the two seconds is the span in nanoseconds to a tiny fraction of one, so
    // only spans within a nanosecond of the threshold need the test itself.
    bool dropped(int64_t start, int64_t end) const;
    // The depth of a tree of depth `depth` with the kept activities in it, under `base` levels
    // (the tree's stack above the recorded activities, each thread's activity included).
    uint64_t depth_with(uint64_t base, uint64_t depth) const {
        return kept_any_ ? std::max(depth, base + deepest_) : depth;
    }

    // The first pass over a window of a thread's log, whose words `for_each_word` visits in
    // order, with `names` the names by id: times become nanoseconds after the start, along
    // `clock`; each call that ends gets its span and, when the tree keeps it, kStaysBit on its
    // name word (the ends too long for it go to `long_ends`, by the call's number in the
    // window); `carried_ended(call, end, stays)` tells of a call carried from an earlier window
    // that ended. What stays open at the end gets kKeptBit and becomes the thread's carried
    // calls (in `carried`, the thread's earlier ones left as they were, first): in the last
    // window nothing does, what is open ends at `end_rel`. Returns how many of the calls
    // carried before are still open.
    // A call open in the window: the carried calls first, then those opened in it.
    struct Open {
        uint64_t* name_word;  // null for a carried call
        size_t carried;       // its place among the carried calls
        size_t call;          // its number in the window
        CarriedCall figures;
    };
    // Sizes the tables by name for `names` names (before a window whose analysis must not
    // fail halfway).
    void reserve(ThreadAnalysis& thread, size_t names);
    // `stack` is room for the calls open at once, `long_ends` may be null (the ends are found
    // later, from the returns).
    template <typename ForEachWord, typename CarriedEnded>
    size_t decide(ThreadAnalysis& thread, const std::vector<std::string>& names, Checkpoints& clock,
                  ForEachWord&& for_each_word, bool last, int64_t end_rel,
                  std::unordered_map<size_t, int64_t>* long_ends, std::vector<Open>& stack,
                  std::vector<CarriedCall>& carried, CarriedEnded&& carried_ended);

    // The thread's top once its last window was analysed: its short calls go to `caller`,
    // and with `activity` (a thread activity from `attached_rel` to `end_rel`) that counts as
    // discovered. Whether the tree keeps the activity.
    bool finish_thread(ThreadAnalysis& thread, uint64_t caller, bool activity, int64_t attached_rel,
                       int64_t end_rel);

private:
    bool name_passes(const std::vector<std::string>& names, uint32_t id);

    Options options_;
    bool concise_;
    double threshold_;
    int64_t started_ns_;
    int64_t min_ns_;
    bool kept_any_ = false;
    uint64_t deepest_ = 0;        // the level of the deepest kept activity, the thread's being 0
    std::vector<int8_t> passes_;  // by name id: -1 not decided yet
};

template <typename ForEachWord, typename CarriedEnded>
size_t Analysis::decide(ThreadAnalysis& thread, const std::vector<std::string>& names,
                        Checkpoints& clock, ForEachWord&& for_each_word, bool last, int64_t end_rel,
                        std::unordered_map<size_t, int64_t>* long_ends, std::vector<Open>& stack,
                        std::vector<CarriedCall>& carried, CarriedEnded&& carried_ended) {
    reserve(thread, names.size());
    std::vector<uint32_t>& on_stack = thread.on_stack;
    std::vector<ShortCalls::Pending>& pending = thread.pending;
    const std::vector<CarriedCall>& carried_before = thread.carried;
    stack.clear();
    for (size_t i = 0; i < carried_before.size(); ++i) {
        stack.push_back(Open{nullptr, i, 0, carried_before[i]});
    }
    auto close = [&](int64_t now) {
        const Open open = stack.back();
        stack.pop_back();
        const CarriedCall& call = open.figures;
        const int64_t duration = now - call.start;
        const bool keep = call.passes && (duration >= min_ns_ || call.kept_inside);
        const bool stays = keep && (call.stays_inside || !dropped(call.start, now));
        if (open.name_word != nullptr) {
            const auto span = static_cast<uint64_t>(duration);
            if (now >= call.start && span < kLongSpan) {
                *open.name_word |= span << kSpanShift;
            } else {
                if (long_ends != nullptr) {
                    long_ends->emplace(open.call, now);
                }
                *open.name_word |= kLongSpan << kSpanShift;
            }
            if (stays) {
                *open.name_word |= kStaysBit;
            }
        } else {
            carried_ended(carried_before[open.carried], now, stays);
        }
        if (keep) {
            ++discovered;
        }
        if (stays) {
            ++activities;
            kept_any_ = true;
            deepest_ = std::max<uint64_t>(deepest_, static_cast<uint64_t>(call.depth));
        }
        // A call left out by name is no function of the summary either: its own time is its
        // caller's, as its inner calls are the caller's children.
        --on_stack[call.name];
        if (call.named) {
            ShortCalls::settle(pending, call.short_from, call.name, stays, short_calls);
        }
        if (call.passes && !stays) {
            ShortCalls::note(pending, stack.empty() ? 0 : stack.back().figures.short_from,
                             call.name, duration, duration - call.children,
                             on_stack[call.name] == 0);
        }
        if (call.named) {
            Sums& figures = sums[call.name];
            ++figures.calls;
            figures.self += duration - call.children;
            if (on_stack[call.name] == 0) {
                figures.total += duration;
            }
        }
        // What a call that is not discovered holds goes to its caller.
        const bool counts_inside = stays || (!keep && call.stays_inside);
        if (!stack.empty()) {
            CarriedCall& parent = stack.back().figures;
            parent.children += call.named ? duration : call.children;
            parent.kept_inside |= keep || (!call.passes && call.kept_inside);
            parent.stays_inside |= counts_inside;
        } else {
            thread.stays_inside |= counts_inside;
        }
    };

    bool open_next = false;
    int64_t pending_time = 0;
    size_t calls = 0;
    for_each_word([&](uint64_t* word) {
        if (open_next) {
            open_next = false;
            const auto id = static_cast<uint32_t>(*word);
            const int64_t parent_depth = stack.empty() ? 0 : stack.back().figures.depth;
            const bool named = name_passes(names, id);
            const int64_t level = parent_depth + (named ? 1 : 0);
            const bool kept_level = options_.max_depth < 0 || level <= options_.max_depth;
            ++on_stack[id];
            stack.push_back(Open{word, 0, calls++,
                                 CarriedCall{id, 0, 0, pending_time, level, 0, named,
                                             named && kept_level, false, false, pending.size()}});
            return;
        }
        // The time, from here on in nanoseconds after the start.
        const int64_t rel = clock.ns_after(static_cast<int64_t>(*word >> 1));
        *word = (static_cast<uint64_t>(rel) << 1) | (*word & 1u);
        if (*word & 1u) {
            open_next = true;
            pending_time = rel;
        } else if (!stack.empty()) {
            close(rel);
        }
    });
    if (last) {
        while (!stack.empty()) {
            close(end_rel);
        }
    }
    carried.clear();
    carried.reserve(stack.size());  // nothing when the caller made the room
    size_t still_carried = 0;
    for (const Open& open : stack) {
        if (open.name_word == nullptr) {
            ++still_carried;
        } else {
            *open.name_word |= kKeptBit;  // here: still open at the end of the window
        }
        carried.push_back(open.figures);
    }
    return still_carried;
}

}  // namespace vorel::tracer
