#include "analysis/export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "analysis/text.hpp"

namespace vorel::analysis {

namespace {

constexpr std::string_view kThread = "thread:";

// Times are written as int64 nanoseconds; stay well inside that range.
constexpr double kMaxNanos = 9.0e18;

class Surveyor : public Visitor {
public:
    explicit Surveyor(const NameTable& names) : names_(names) {}

    // Only the outermost activities of a track set its bounds: those of depth 0, and of depth 1
    // below a thread's. What lies inside a closed activity cannot change them (only a
    // still-open one lasts as long as what it holds), so it is stepped over.
    bool node_open(const NodeRecord& record) {
        const bool activity = std::isfinite(record.start);
        const bool closed = activity && std::isfinite(record.end) && record.end >= record.start;
        const bool inside = !closed || (depth_ == 0 && is_thread(record.name));
        activity_nodes_.push_back(activity);
        depth_ += activity;
        return inside;
    }

    void node_close(const NodeRecord&) {
        depth_ -= activity_nodes_.back();
        activity_nodes_.pop_back();
    }

    void activity_open(const Activity& activity) {
        if (activity.depth == 0) {
            const std::string_view name = names_.name(activity.name);
            if (splittable_ && name.substr(0, kThread.size()) == kThread) {
                result.threads.emplace_back(name.substr(kThread.size()));
            } else if (splittable_) {
                splittable_ = false;
                result.threads.clear();
            }
        }
        if (activity.depth == 0) {
            whole_.open(activity);
        } else if (activity.depth == 1) {
            below_.open(activity);
        }
    }

    void activity_close(const Activity& activity) {
        if (activity.depth == 0) {
            whole_.close(activity);
        } else if (activity.depth == 1) {
            below_.close(activity);
        }
        if (!activity.known_at_open) {
            result.open_ends[activity.node] = activity.finish;
        }
    }

    void finish(const TreeReader& reader) {
        result.header = reader.header();
        result.cut = reader.cut();
        result.split = splittable_ && !result.threads.empty();
        result.bounds = result.split ? below_ : whole_;
    }

    Survey result;

private:
    bool is_thread(NameId name) const {
        return names_.name(name).substr(0, kThread.size()) == kThread;
    }

    const NameTable& names_;
    std::vector<bool> activity_nodes_;  // per open node: whether it is an activity
    uint32_t depth_ = 0;                // activities open
    bool splittable_ = true;
    TrackBounds whole_;  // of the top-level activities
    TrackBounds below_;  // of the activities directly below them
};

struct Timeline {
    double origin = 0.0;
    bool any = false;
};

// The earliest start over all tracks; throws when the tracks span more than int64 nanoseconds.
Timeline settle_timeline(const std::vector<const Survey*>& surveys, double scale) {
    Timeline timeline;
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (const Survey* survey : surveys) {
        const TrackBounds& bounds = survey->bounds;
        if (bounds.any) {
            timeline.any = true;
            first = std::min(first, bounds.earliest);
            last = std::max(last, bounds.latest);
        }
    }
    if (!timeline.any) {
        return timeline;
    }
    timeline.origin = first;
    const double range = (last - first) * scale;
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

int64_t to_nanos(double value, double origin, double scale) {
    return static_cast<int64_t>(std::nearbyint((value - origin) * scale));
}

// Whether an activity belongs to a track: in a tree split by thread, the thread's own activity
// does not.
bool in_track(const Survey& survey, const Activity& activity) {
    return !survey.split || activity.depth > 0;
}

class TraceWriter : public Visitor {
public:
    TraceWriter(const NameTable& names, const Survey& survey, int64_t pid, double origin,
                double scale, const ArgsWriter& args, Sink& sink, bool& first, uint64_t& events)
        : names_(names),
          survey_(survey),
          pid_(pid),
          origin_(origin),
          scale_(scale),
          args_(args),
          sink_(sink),
          first_(first),
          events_(events) {
        if (!survey.split) {
            start_track(1);
        }
    }

    void activity_open(const Activity& activity) {
        if (!in_track(survey_, activity)) {
            start_track(++thread_);
            return;
        }
        if (activity.known_at_open) {
            write(activity, activity.extra);
        } else {
            pending_extra_.emplace_back(activity.extra);
        }
    }

    void activity_close(const Activity& activity) {
        if (in_track(survey_, activity) && !activity.known_at_open) {
            write(activity, pending_extra_.back());
            pending_extra_.pop_back();
        }
    }

private:
    void start_track(int64_t tid) {
        ids_ = ", \"pid\": ";
        append_int(ids_, pid_);
        ids_ += ", \"tid\": ";
        append_int(ids_, tid);
        ids_ += ", \"args\": ";
    }

    void write(const Activity& activity, std::string_view extra) {
        if (heads_.size() <= activity.name) {
            heads_.resize(names_.size());
        }
        std::string& head = heads_[activity.name];
        if (head.empty()) {
            head = "{\"name\": ";
            append_json_string(head, names_.name(activity.name));
            head += ", \"cat\": \"vorel\", \"ph\": \"X\", \"ts\": ";
        }
        const int64_t begin = to_nanos(activity.begin, origin_, scale_);
        const int64_t end = to_nanos(activity.finish, origin_, scale_);
        std::string& out = sink_.buffer();
        out += first_ ? "\n" : ",\n";
        first_ = false;
        out += head;
        append_micros(out, begin);
        out += ", \"dur\": ";
        append_micros(out, end - begin);
        out += ids_;
        if (extra.empty()) {
            out += "{}";
        } else {
            args_(extra, out);
        }
        out += '}';
        ++events_;
        sink_.maybe_flush();
    }

    const NameTable& names_;
    const Survey& survey_;
    int64_t pid_;
    double origin_;
    double scale_;
    const ArgsWriter& args_;
    Sink& sink_;
    bool& first_;
    uint64_t& events_;
    int64_t thread_ = 0;
    std::string ids_;
    std::vector<std::string> heads_;          // per name: the event up to its start time
    std::vector<std::string> pending_extra_;  // of the still-open activities, written at close
};

// Frames of a speedscope document: one per name, shared by the profiles, in the order first met.
class Frames {
public:
    uint32_t id(std::string_view name) {
        const auto [it, added] =
            ids_.try_emplace(std::string(name), static_cast<uint32_t>(names_.size()));
        if (added) {
            names_.push_back(&it->first);
        }
        return it->second;
    }
    const std::vector<const std::string*>& names() const { return names_; }

private:
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<const std::string*> names_;  // the keys of ids_, which do not move
};

class SpeedscopeWriter : public Visitor {
public:
    SpeedscopeWriter(const NameTable& names, const SpeedscopeProcess& process, Frames& frames,
                     double origin, double scale, Sink& sink, bool& first_profile)
        : names_(names),
          process_(process),
          survey_(*process.survey),
          frames_(frames),
          origin_(origin),
          scale_(scale),
          sink_(sink),
          first_profile_(first_profile) {
        if (!survey_.split) {
            begin_profile(0);
        }
    }

    void activity_open(const Activity& activity) {
        if (!in_track(survey_, activity)) {
            begin_profile(track_++);
            return;
        }
        const int64_t limit =
            open_.empty() ? std::numeric_limits<int64_t>::max() : open_.back().inner_limit;
        const int64_t begin =
            std::min(std::max(to_nanos(activity.begin, origin_, scale_), now_), limit);
        Open entry{begin, limit, limit};
        if (activity.known_at_open) {
            entry.inner_limit =
                std::min(std::max(to_nanos(activity.finish, origin_, scale_), begin), limit);
        }
        now_ = begin;
        event('O', activity.name, begin);
        open_.push_back(entry);
    }

    void activity_close(const Activity& activity) {
        if (!in_track(survey_, activity)) {
            end_profile();
            return;
        }
        const Open closing = open_.back();
        open_.pop_back();
        // A still-open activity's end is known now; clamped as its children were.
        const int64_t end =
            activity.known_at_open
                ? closing.inner_limit
                : std::min(std::max(to_nanos(activity.finish, origin_, scale_), closing.begin),
                           closing.limit);
        now_ = end;
        event('C', activity.name, end);
    }

    void finish() {
        if (!survey_.split) {
            end_profile();
        }
    }

private:
    struct Open {
        int64_t begin;
        int64_t limit;        // its own bound
        int64_t inner_limit;  // its children's bound: its end when known, else its own bound
    };

    void begin_profile(size_t track) {
        std::string& out = sink_.buffer();
        out += first_profile_ ? "\n" : ",\n";
        first_profile_ = false;
        out += "{\"type\": \"evented\", \"name\": ";
        append_json_string(out, track < process_.track_names.size()
                                    ? std::string_view(process_.track_names[track])
                                    : std::string_view());
        out += ", \"unit\": \"nanoseconds\", \"events\": [";
        first_event_ = true;
        start_value_ = 0;
        now_ = std::numeric_limits<int64_t>::min();
        open_.clear();
    }

    // The profile starts with its first event and ends with its last.
    void end_profile() {
        std::string& out = sink_.buffer();
        out += first_event_ ? "], \"startValue\": " : "\n], \"startValue\": ";
        append_int(out, first_event_ ? 0 : start_value_);
        out += ", \"endValue\": ";
        append_int(out, first_event_ ? 0 : now_);
        out += '}';
        sink_.maybe_flush();
    }

    uint32_t frame(NameId name) {
        if (frame_of_.size() <= name) {
            frame_of_.resize(names_.size(), UINT32_MAX);
        }
        uint32_t& frame = frame_of_[name];
        if (frame == UINT32_MAX) {
            frame = frames_.id(names_.name(name));
        }
        return frame;
    }

    void event(char type, NameId name, int64_t at) {
        std::string& out = sink_.buffer();
        if (first_event_) {
            start_value_ = at;
        }
        out += first_event_ ? "\n{\"type\": \"" : ",\n{\"type\": \"";
        first_event_ = false;
        out += type;
        out += "\", \"frame\": ";
        append_int(out, frame(name));
        out += ", \"at\": ";
        append_int(out, at);
        out += '}';
        sink_.maybe_flush();
    }

    const NameTable& names_;
    const SpeedscopeProcess& process_;
    const Survey& survey_;
    Frames& frames_;
    double origin_;
    double scale_;
    Sink& sink_;
    bool& first_profile_;
    bool first_event_ = true;
    int64_t start_value_ = 0;
    size_t track_ = 0;
    int64_t now_ = std::numeric_limits<int64_t>::min();
    std::vector<Open> open_;
    std::vector<uint32_t> frame_of_;
};

}  // namespace

void TrackBounds::open(const Activity& activity) {
    if (!any) {
        any = true;
        earliest = activity.begin;
        latest = activity.begin;
    }
    earliest = std::min(earliest, activity.begin);
}

void TrackBounds::close(const Activity& activity) { latest = std::max(latest, activity.finish); }

Survey survey(TreeReader& reader) {
    Surveyor surveyor(reader.names());
    reader.run(surveyor);
    surveyor.finish(reader);
    return std::move(surveyor.result);
}

TraceSummary write_trace_events(const std::vector<TraceProcess>& processes, double scale,
                                const ArgsWriter& args, const std::vector<std::string>& leading,
                                Sink& sink) {
    std::vector<const Survey*> surveys;
    for (const TraceProcess& process : processes) {
        surveys.push_back(process.survey);
    }
    const Timeline timeline = settle_timeline(surveys, scale);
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
    for (const TraceProcess& process : processes) {
        TreeReader& reader = process.open();
        reader.know_open_ends(&process.survey->open_ends);
        TraceWriter writer(reader.names(), *process.survey, process.pid, timeline.origin, scale,
                           args, sink, first, summary.events);
        reader.run(writer);
    }
    sink.buffer() += first ? "]" : "\n]";
    sink.flush();
    return summary;
}

void write_speedscope(const std::vector<SpeedscopeProcess>& processes, double scale,
                      std::string_view name, std::string_view exporter, Sink& sink) {
    std::vector<const Survey*> surveys;
    for (const SpeedscopeProcess& process : processes) {
        surveys.push_back(process.survey);
    }
    const Timeline timeline = settle_timeline(surveys, scale);
    std::string& out = sink.buffer();
    out += "{\"$schema\": \"https://www.speedscope.app/file-format-schema.json\", \"name\": ";
    append_json_string(out, name);
    out += ", \"exporter\": ";
    append_json_string(out, exporter);
    out += ", \"activeProfileIndex\": 0, \"profiles\": [";
    Frames frames;
    bool first_profile = true;
    for (const SpeedscopeProcess& process : processes) {
        TreeReader& reader = process.open();
        reader.know_open_ends(&process.survey->open_ends);
        SpeedscopeWriter writer(reader.names(), process, frames, timeline.origin, scale, sink,
                                first_profile);
        reader.run(writer);
        writer.finish();
    }
    sink.buffer() +=
        first_profile ? "], \"shared\": {\"frames\": [" : "\n], \"shared\": {\"frames\": [";
    const std::vector<const std::string*>& names = frames.names();
    for (size_t f = 0; f < names.size(); ++f) {
        std::string& text = sink.buffer();
        text += f == 0 ? "\n{\"name\": " : ",\n{\"name\": ";
        append_json_string(text, *names[f]);
        text += '}';
        sink.maybe_flush();
    }
    sink.buffer() += names.empty() ? "]}}\n" : "\n]}}\n";
    sink.flush();
}

}  // namespace vorel::analysis
