/*
 * Turns tracks of activities into JSON text for trace viewers, appended to a sink's buffer as it
 * goes. Both writers first settle one origin for all tracks, which also proves that the times fit,
 * and then convert each time to whole nanoseconds after it. The trace writer emits a begin and a
 * duration per activity and lets intervals overlap as they are. The speedscope writer needs
 * ordered open and close events, so walk_events clamps the times, and event_span works out the
 * same first and last times beforehand.
 */
#include "analysis/export.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "analysis/text.hpp"

namespace vorel::analysis {

namespace {

// Times are written as int64 nanoseconds; stay well inside that range.
constexpr double kMaxNanos = 9.0e18;

// Without any activity the origin stays 0 and `any` false, and the writers then produce empty
// event lists.
struct Timeline {
    double origin = 0.0;
    bool any = false;
};

// The earliest start over all tracks; throws when the tracks span more than int64 nanoseconds.
template <typename Track>
Timeline settle_timeline(const std::vector<Track>& tracks, double scale) {
    Timeline timeline;
    // Starting from +infinity and -infinity lets the first real bounds replace both.
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (const Track& track : tracks) {
        double a = 0.0;
        double b = 0.0;
        const auto [from, to] = track.profile->below(track.node);
        if (track.profile->activity_bounds(from, to, a, b)) {
            timeline.any = true;
            first = std::min(first, a);
            last = std::max(last, b);
        }
    }
    if (!timeline.any) {
        return timeline;
    }
    timeline.origin = first;
    const double range = (last - first) * scale;
    // Written as a negated comparison so that a NaN range is refused too. With values in seconds
    // (scale 1e9) the limit is 9e9 seconds, which the message gives as 285 years.
    if (!(range <= kMaxNanos)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the activities span from %g to %g, too far apart to write in nanoseconds "
                      "(at most %.0f years)",
                      first, last, kMaxNanos / 1e9 / 86400 / 365.25);
        throw std::overflow_error(text);
    }
    return timeline;
}

// Rounding never reverses an order: when a child starts no earlier than its parent, the same holds
// for the rounded numbers. The cast relies on settle_timeline having bounded the range. Halves go
// to the even neighbour in the default rounding mode, so 2.5 becomes 2.
int64_t to_nanos(double value, double origin, double scale) {
    return static_cast<int64_t>(std::nearbyint((value - origin) * scale));
}

// Calls `event(opens, activity, at)` for every open and close of the profile's activities, in
// time order: a child stays inside its parent and starts no earlier than the last event.
template <typename Event>
void walk_events(const Profile& profile, Index node, double origin, double scale, Event&& event) {
    std::vector<std::pair<Index, int64_t>> open;  // activity and where it ends
    // Time of the last event. The lowest value leaves the first activity's start as it is.
    int64_t now = std::numeric_limits<int64_t>::min();
    // Closes, innermost first, the open activities whose subtree ends at or before `next`, each at
    // the end stored when it was opened.
    auto close_until = [&](Index next) {
        while (!open.empty() && profile.subtree_end(open.back().first) <= next) {
            now = open.back().second;
            event(false, open.back().first, now);
            open.pop_back();
        }
    };
    const auto [from, to] = profile.below(node);
    for (Index i = from; i < to; ++i) {
        if (!profile.is_activity(i)) {
            continue;
        }
        close_until(i);
        // A child may not outlast the end its parent will be closed at; an outermost activity has
        // no such limit.
        const int64_t limit =
            open.empty() ? std::numeric_limits<int64_t>::max() : open.back().second;
        // Raised to the last event first, then cut to the parent's end. Take a parent 0 to 11 with
        // children 0 to 10, 4 to 12 and 5 to 8: the second becomes 10 to 11, and the third shrinks
        // to 11 to 11, with no length but still in order.
        const int64_t begin =
            std::min(std::max(to_nanos(profile.begin(i), origin, scale), now), limit);
        const int64_t end =
            std::min(std::max(to_nanos(profile.finish(i), origin, scale), begin), limit);
        // Only the opening has happened so far, so the first child may start together with its
        // parent; closing moves `now` on to the end.
        now = begin;
        event(true, i, begin);
        open.emplace_back(i, end);
    }
    // Every subtree still open ends at or before `to`, so this empties the stack and gives each
    // open its close.
    close_until(to);
}

// The times of the first and the last event of `walk_events` (0, 0 when there is none), from
// the outermost activities alone: the first event opens the first of them, and the last closes
// the last of them, which ends no earlier than any of them.
std::pair<int64_t, int64_t> event_span(const Profile& profile, Index node, double origin,
                                       double scale) {
    std::pair<int64_t, int64_t> span{0, 0};
    bool started = false;
    int64_t now = std::numeric_limits<int64_t>::min();
    const auto [from, to] = profile.below(node);
    for (Index i = from; i < to;) {
        if (!profile.is_activity(i)) {
            ++i;
            continue;
        }
        // The same clamping as in walk_events, without the upper limit, since outermost activities
        // have none there. The two must stay in step: for outermost activities 0 to 10 and 4 to 7
        // both end at 10, not 7.
        const int64_t begin = std::max(to_nanos(profile.begin(i), origin, scale), now);
        now = std::max(to_nanos(profile.finish(i), origin, scale), begin);
        if (!started) {
            span.first = begin;
            started = true;
        }
        span.second = now;
        i = profile.subtree_end(i);  // its descendants' events lie between these two
    }
    return span;
}

}  // namespace

TraceSummary write_trace_events(const std::vector<TraceTrack>& tracks, double scale,
                                const ArgsWriter& args, const std::vector<std::string>& leading,
                                Sink& sink) {
    // Must come before the first append, so that a refused range leaves the sink untouched.
    const Timeline timeline = settle_timeline(tracks, scale);
    TraceSummary summary;
    summary.origin = timeline.origin;
    std::string& out = sink.buffer();
    bool first = true;
    out += '[';
    for (const std::string& event : leading) {
        out += first ? "\n" : ",\n";
        first = false;
        out += event;
    }
    std::vector<std::string> heads;  // per name: the event up to its start time
    for (const TraceTrack& track : tracks) {
        const Profile& profile = *track.profile;
        // Name ids are the profile's own, so the heads are rebuilt for each track; within a track
        // a name is escaped only once.
        heads.assign(profile.names().size(), std::string());
        std::string ids = ", \"pid\": ";
        append_int(ids, track.pid);
        ids += ", \"tid\": ";
        append_int(ids, track.tid);
        ids += ", \"args\": ";
        const auto [from, to] = profile.below(track.node);
        for (Index i = from; i < to; ++i) {
            if (!profile.is_activity(i)) {
                continue;
            }
            const int64_t begin = to_nanos(profile.begin(i), timeline.origin, scale);
            const int64_t end = to_nanos(profile.finish(i), timeline.origin, scale);
            std::string& head = heads[profile.name(i)];
            // Empty means not built yet, as a finished head always holds at least its fixed text.
            if (head.empty()) {
                head = "{\"name\": ";
                append_json_string(head, profile.name_text(i));
                head += ", \"cat\": \"vorel\", \"ph\": \"X\", \"ts\": ";
            }
            out += first ? "\n" : ",\n";
            first = false;
            out += head;
            append_micros(out, begin);
            out += ", \"dur\": ";
            // The difference of the rounded ends, not the rounded difference: 1.4 to 2.6 is
            // written as begin 1 and length 2, so that begin plus length gives exactly the rounded
            // end 3.
            append_micros(out, end - begin);
            out += ids;
            const std::string_view extra = profile.extra(i);
            if (extra.empty()) {
                out += "{}";
            } else {
                args(extra, out);
            }
            out += '}';
            ++summary.events;
            sink.maybe_flush();
        }
    }
    out += first ? "]" : "\n]";
    sink.flush();
    return summary;
}

void write_speedscope(const std::vector<SpeedscopeTrack>& tracks, double scale,
                      std::string_view name, std::string_view exporter, Sink& sink) {
    const Timeline timeline = settle_timeline(tracks, scale);
    // Frames: one per name, shared by the tracks, in the order first met.
    std::unordered_map<std::string_view, uint32_t> frame_ids;
    // These are views, as are the keys of frame_ids, so the names they point to must outlive the
    // writing of the frames.
    std::vector<std::string_view> frames;
    // Per track, from the profile's name id to the shared frame number, UINT32_MAX while not met.
    // If `read` is name 3 in one profile and name 0 in another, both entries hold the same frame.
    std::vector<std::vector<uint32_t>> frame_of(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) {
        const Profile& profile = *tracks[t].profile;
        frame_of[t].assign(profile.names().size(), UINT32_MAX);
        const auto [from, to] = profile.below(tracks[t].node);
        for (Index i = from; i < to; ++i) {
            uint32_t& frame = frame_of[t][profile.name(i)];
            // Only names of activities within the track count; those used elsewhere in the profile
            // get no frame.
            if (profile.is_activity(i) && frame == UINT32_MAX) {
                const auto [it, added] = frame_ids.try_emplace(
                    profile.name_text(i), static_cast<uint32_t>(frames.size()));
                if (added) {
                    frames.push_back(profile.name_text(i));
                }
                frame = it->second;
            }
        }
    }

    std::string& out = sink.buffer();
    out += "{\"$schema\": \"https://www.speedscope.app/file-format-schema.json\", \"name\": ";
    append_json_string(out, name);
    out += ", \"exporter\": ";
    append_json_string(out, exporter);
    out += ", \"activeProfileIndex\": 0, \"shared\": {\"frames\": [";
    for (size_t f = 0; f < frames.size(); ++f) {
        out += f == 0 ? "\n{\"name\": " : ",\n{\"name\": ";
        append_json_string(out, frames[f]);
        out += '}';
        sink.maybe_flush();
    }
    out += frames.empty() ? "]}, \"profiles\": [" : "\n]}, \"profiles\": [";

    for (size_t t = 0; t < tracks.size(); ++t) {
        const Profile& profile = *tracks[t].profile;
        const std::vector<uint32_t>& frame = frame_of[t];
        // A dry run finds where the profile starts and ends, which the file states first.
        const auto [start_value, end_value] =
            event_span(profile, tracks[t].node, timeline.origin, scale);
        out += t == 0 ? "\n" : ",\n";
        out += "{\"type\": \"evented\", \"name\": ";
        append_json_string(out, tracks[t].name);
        out += ", \"unit\": \"nanoseconds\", \"startValue\": ";
        append_int(out, start_value);
        out += ", \"endValue\": ";
        append_int(out, end_value);
        out += ", \"events\": [";
        bool first = true;
        // Visits the same range with the same activity test as the first pass, so each frame
        // number looked up here has been set.
        walk_events(profile, tracks[t].node, timeline.origin, scale,
                    [&](bool opens, Index i, int64_t at) {
                        out += first ? "\n{\"type\": \"" : ",\n{\"type\": \"";
                        first = false;
                        out += opens ? 'O' : 'C';
                        out += "\", \"frame\": ";
                        append_int(out, frame[profile.name(i)]);
                        out += ", \"at\": ";
                        append_int(out, at);
                        out += '}';
                        sink.maybe_flush();
                    });
        out += first ? "]}" : "\n]}";
    }
    out += tracks.empty() ? "]}\n" : "\n]}\n";
    sink.flush();
}

}  // namespace vorel::analysis
