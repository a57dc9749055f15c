// The calls that a recording does not keep as activities for being too short (the concise
// drop and min_duration), counted all the same: per (caller, callee, whether the caller is a
// kept activity), their number, their total time (recursion counted once), their own time, how
// many were made while the callee was running already, and their time with every call counted
// (what they took out of their caller).
// The tree's extra carries the table as "vorel.short" (see Recording::export_tables).
//
// The caller is the innermost enclosing call whose name passes the name filters, or the
// thread's activity (or the activity open in the tree) at the top. Whether it is kept is known
// only when it ends, so the short calls inside an open call wait in a list, merged by callee
// (its own stretch of the list, from where it began), until it ends.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace vorel::tracer {

// Callers that are no call: the top of a thread (with its number in the low bits) and the
// activity open in the tree when recording started.
inline constexpr uint64_t kThreadCaller = uint64_t(1) << 32;
inline constexpr uint64_t kRootCaller = uint64_t(2) << 32;

class ShortCalls {
public:
    struct Pending {
        uint32_t callee;
        uint64_t calls;
        int64_t total;
        int64_t self;
        uint64_t recursive;
        int64_t inclusive;
    };
    struct Row {
        uint64_t calls = 0;
        int64_t total = 0;  // nanoseconds
        int64_t self = 0;
        uint64_t recursive = 0;  // calls made while the callee was running already
        int64_t inclusive = 0;   // every call's whole time
    };
    // (caller, callee, caller kept) -> sums
    using Table = std::map<std::tuple<uint64_t, uint32_t, bool>, Row>;

    // A short call of `callee` ended, inside the caller whose stretch of `pending` begins at
    // `from`; `outermost` when no other call of `callee` was running.
    static void note(std::vector<Pending>& pending, size_t from, uint32_t callee, int64_t duration,
                     int64_t self, bool outermost) {
        for (size_t i = from; i < pending.size(); ++i) {
            if (pending[i].callee == callee) {
                ++pending[i].calls;
                pending[i].total += outermost ? duration : 0;
                pending[i].self += self;
                pending[i].recursive += outermost ? 0 : 1;
                pending[i].inclusive += duration;
                return;
            }
        }
        pending.push_back(
            Pending{callee, 1, outermost ? duration : 0, self, outermost ? 0u : 1u, duration});
    }

    // The caller whose stretch begins at `from` ended: its short calls go to the table.
    static void settle(std::vector<Pending>& pending, size_t from, uint64_t caller, bool kept,
                       Table& table) {
        for (size_t i = from; i < pending.size(); ++i) {
            Row& row = table[std::make_tuple(caller, pending[i].callee, kept)];
            row.calls += pending[i].calls;
            row.total += pending[i].total;
            row.self += pending[i].self;
            row.recursive += pending[i].recursive;
            row.inclusive += pending[i].inclusive;
        }
        pending.resize(std::min(from, pending.size()));
    }
};

}  // namespace vorel::tracer
