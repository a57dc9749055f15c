// Exports for trace viewers: Chrome Trace Event JSON and the speedscope file format.
//
// Both write the activities' effective intervals (see reader.hpp) in whole nanoseconds after the
// earliest start over all tracks, so that viewers nest them exactly as they nest in the tree.
// A track is one timeline of a viewer (a thread): the activities of a tree, or, in a recording
// split by thread (every top-level activity is "thread:NAME"), those below one thread's activity,
// which itself is left out.
//
// A file states its time origin (and Chrome its threads) before the events, so each tree is
// surveyed first: a quick pass that reads the outermost activities and steps over what lies
// inside the closed ones. It finds the ends of the activities still open in the tree that lie
// in no closed one (those of a recording cut short lie in open ones only), so that activities
// are written in the tree's order; any other still-open activity is written when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/reader.hpp"
#include "analysis/sink.hpp"

namespace vorel::analysis {

// Bounds of a track's outermost activities.
struct TrackBounds {
    bool any = false;
    double earliest = 0.0;  // the earliest begin
    double latest = 0.0;    // the latest finish
    void open(const Activity& activity);
    void close(const Activity& activity);
};

// What the survey of a tree finds.
struct Survey {
    std::string header;
    bool cut = false;
    // Every top-level activity is a thread's ("thread:NAME"), and there is one at least.
    bool split = false;
    std::vector<std::string> threads;  // their names, without "thread:", when split
    TrackBounds bounds;                // of the tracks' activities
    // The ends of the activities still open in the tree (but for those inside a closed one), so
    // that the pass that writes knows their ends when they open.
    OpenEnds open_ends;
};

// Reads the rest of `reader`'s text, stepping over the inside of the activities whose inside
// cannot change the bounds.
Survey survey(TreeReader& reader);

// A new pass over a tree's text: the reader over it, fresh.
using OpenTree = std::function<TreeReader&()>;

struct TraceProcess {
    OpenTree open;
    const Survey* survey;
    int64_t pid;
};

// Appends the JSON object for a non-empty extra record body (a Python dictionary literal).
using ArgsWriter = std::function<void(std::string_view body, std::string& out)>;

struct TraceSummary {
    uint64_t events = 0;
    double origin = 0.0;  // the earliest start, in the trees' units
};

// The "traceEvents" array: `leading` (ready-made JSON events, such as thread names) and then one
// complete event ("ph": "X") per activity, threads numbered from 1 in each process as they come.
// `scale` is nanoseconds per unit of the trees' values. Throws std::overflow_error, before
// writing anything, when the times do not fit.
TraceSummary write_trace_events(const std::vector<TraceProcess>& processes, double scale,
                                const ArgsWriter& args, const std::vector<std::string>& leading,
                                Sink& sink);

struct SpeedscopeProcess {
    OpenTree open;
    const Survey* survey;
    std::vector<std::string> track_names;  // one per track of the survey
};

// A whole speedscope document: one evented profile per track in nanoseconds, then the frames
// they share (in the order first met). Events of one profile must be in time order, so a
// sibling that starts before the previous one ended (tasks that ran at the same time) is moved
// to where that one ended. A profile's bounds (the first and the last event) come after its
// events, where they are known.
void write_speedscope(const std::vector<SpeedscopeProcess>& processes, double scale,
                      std::string_view name, std::string_view exporter, Sink& sink);

}  // namespace vorel::analysis
