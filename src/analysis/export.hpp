// Exports for trace viewers: Chrome Trace Event JSON and the speedscope file format.
//
// Both write the activities' effective intervals (see Profile) in whole nanoseconds after the
// earliest start over all tracks, so that viewers nest them exactly as they nest in the tree.
// A track is one timeline of a viewer (a thread): the activities of a profile, or those below one
// of its nodes (a thread's activity, which itself is left out).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/profile.hpp"
#include "analysis/sink.hpp"

namespace vorel::analysis {

struct TraceTrack {
    const Profile* profile;
    Index node;  // kNone: the whole profile
    int64_t pid;
    int64_t tid;
};

// Appends the JSON object for a non-empty extra record body (a Python dictionary literal).
using ArgsWriter = std::function<void(std::string_view body, std::string& out)>;

struct TraceSummary {
    size_t events = 0;
    double origin = 0.0;  // the earliest start, in the trees' units
};

// The "traceEvents" array: `leading` (ready-made JSON events, such as thread names) and then one
// complete event ("ph": "X") per activity. `scale` is nanoseconds per unit of the trees' values.
// Throws std::overflow_error, before writing anything, when the times do not fit.
TraceSummary write_trace_events(const std::vector<TraceTrack>& tracks, double scale,
                                const ArgsWriter& args, const std::vector<std::string>& leading,
                                Sink& sink);

struct SpeedscopeTrack {
    const Profile* profile;
    Index node;  // kNone: the whole profile
    std::string name;
};

// A whole speedscope document: frames shared by all profiles, one evented profile per track in
// nanoseconds. Events of one profile must be in time order, so a sibling that starts before the
// previous one ended (tasks that ran at the same time) is moved to where that one ended.
void write_speedscope(const std::vector<SpeedscopeTrack>& tracks, double scale,
                      std::string_view name, std::string_view exporter, Sink& sink);

}  // namespace vorel::analysis
