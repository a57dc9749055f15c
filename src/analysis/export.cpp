#include "analysis/export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// The longest int64 in decimal, its sign included.
constexpr size_t kIntDigits = 20;

// The events are written straight into the sink's buffer, through a pointer: the buffer is
// grown by a room of many events at once and cut back to what was written before anything else
// uses it, so that an event costs no check of room per piece. It is handed on in chunks larger
// than the sink's own, which keeps the calls to the output and the system's writes few.
class Chunk {
public:
    explicit Chunk(Sink& sink) : sink_(sink) { sink.buffer().reserve(kSize + 2 * kStep); }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { release(); }

    // Where to write at most `size` bytes; `done` tells where they ended.
    char* room(size_t size) {
        if (static_cast<size_t>(end_ - at_) < size) {
            grow(size);
        }
        return at_;
    }
    void done(char* at) { at_ = at; }

    // At the end of an event: the text so far is handed on once it fills a chunk.
    void maybe_flush() {
        if (static_cast<size_t>(at_ - begin_) >= kSize) {
            release();
            sink_.flush();
        }
    }

    // The sink's buffer, holding just what was written, to append to directly.
    std::string& text() {
        release();
        return sink_.buffer();
    }

private:
    static constexpr size_t kSize = size_t{1} << 20;
    static constexpr size_t kStep = size_t{1} << 14;

    void grow(size_t size) {
        std::string& buffer = sink_.buffer();
        const size_t used = held_ ? static_cast<size_t>(at_ - begin_) : buffer.size();
        buffer.resize(used + std::max(size, kStep));
        held_ = true;
        begin_ = buffer.data();
        at_ = begin_ + used;
        end_ = begin_ + buffer.size();
    }

    void release() {
        if (held_) {
            sink_.buffer().resize(static_cast<size_t>(at_ - begin_));
            held_ = false;
            begin_ = at_ = end_ = nullptr;
        }
    }

    Sink& sink_;
    bool held_ = false;
    char* begin_ = nullptr;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Decimal digits by pairs, "00" to "99".
struct Pairs {
    char text[200];
    constexpr Pairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr Pairs kPairs;

size_t digits_of(uint64_t value) {
    // 0 first, so that 0 has one digit
    static constexpr uint64_t kPowers[20] = {0,
                                             10,
                                             100,
                                             1000,
                                             10000,
                                             100000,
                                             1000000,
                                             10000000,
                                             100000000,
                                             1000000000,
                                             10000000000,
                                             100000000000,
                                             1000000000000,
                                             10000000000000,
                                             100000000000000,
                                             1000000000000000,
                                             10000000000000000,
                                             100000000000000000,
                                             1000000000000000000,
                                             10000000000000000000u};
    const auto bits = static_cast<size_t>(64 - __builtin_clzll(value | 1));
    const size_t guess = bits * 1233 >> 12;  // the digits of 2^(bits-1), less one
    return guess + (value >= kPowers[guess]);
}

char* put_uint(char* at, uint64_t value) {
    char* const end = at + digits_of(value);
    char* last = end;
    while (value >= 100) {
        last -= 2;
        std::memcpy(last, kPairs.text + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        std::memcpy(last - 2, kPairs.text + 2 * value, 2);
    } else {
        last[-1] = static_cast<char>('0' + value);
    }
    return end;
}

char* put_int(char* at, int64_t value) {
    if (value < 0) {
        *at++ = '-';
        return put_uint(at, 0 - static_cast<uint64_t>(value));
    }
    return put_uint(at, static_cast<uint64_t>(value));
}

// The fractions of a microsecond as written after its whole part: ".5" for 500 ns, ".001" for
// 1 ns (nothing for 0), as four bytes and the count of them used.
struct Fractions {
    char text[1000][4];
    uint8_t size[1000];
    constexpr Fractions() : text(), size() {
        for (int nanos = 0; nanos < 1000; ++nanos) {
            text[nanos][0] = '.';
            text[nanos][1] = static_cast<char>('0' + nanos / 100);
            text[nanos][2] = static_cast<char>('0' + nanos / 10 % 10);
            text[nanos][3] = static_cast<char>('0' + nanos % 10);
            size[nanos] = nanos == 0 ? 0 : nanos % 10 != 0 ? 4 : nanos % 100 != 0 ? 3 : 2;
        }
    }
};
constexpr Fractions kFractions;

// As append_micros: whole nanoseconds as microseconds with at most three decimals.
char* put_micros(char* at, int64_t nanos) {
    if (nanos < 0) {  // callers keep |nanos| far below the int64 limit
        *at++ = '-';
        nanos = -nanos;
    }
    const auto whole = static_cast<uint64_t>(nanos);
    const uint64_t fraction = whole % 1000;
    at = put_uint(at, whole / 1000);
    std::memcpy(at, kFractions.text[fraction], 4);  // the room of an event holds four more
    return at + kFractions.size[fraction];
}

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

// Without any activity the origin stays 0 and `any` false, and the writers then produce empty
// event lists.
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

// std::nearbyint in the default rounding mode (to nearest, ties to even), without a call: from
// 2^52 on every double is whole, and below it adding 2^52 rounds away the fraction.
double round_to_whole(double value) {
    constexpr double kWhole = 4503599627370496.0;  // 2^52
    if (!(std::fabs(value) < kWhole)) {
        return value;
    }
    const double shift = std::copysign(kWhole, value);
    return (value + shift) - shift;
}

int64_t to_nanos(double value, double origin, double scale) {
    return static_cast<int64_t>(round_to_whole((value - origin) * scale));
}

// Whether an activity belongs to a track: in a tree split by thread, the thread's own activity
// does not.
bool in_track(const Survey& survey, const Activity& activity) {
    return !survey.split || activity.depth > 0;
}

class TraceWriter : public Visitor {
public:
    TraceWriter(const NameTable& names, const Survey& survey, int64_t pid, double origin,
                double scale, const ArgsWriter& args, Chunk& chunk, bool& first, uint64_t& events)
        : names_(names),
          survey_(survey),
          pid_(pid),
          origin_(origin),
          scale_(scale),
          args_(args),
          chunk_(chunk),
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
        no_args_ = ids_ + "{}}";
    }

    void write(const Activity& activity, std::string_view extra) {
        if (heads_.size() <= activity.name) {
            heads_.resize(names_.size());
        }
        std::string& head = heads_[activity.name];
        if (head.empty()) {
            head = ",\n{\"name\": ";
            append_json_string(head, names_.name(activity.name));
            head += ", \"cat\": \"vorel\", \"ph\": \"X\", \"ts\": ";
        }
        const int64_t begin = to_nanos(activity.begin, origin_, scale_);
        const int64_t end = to_nanos(activity.finish, origin_, scale_);
        constexpr std::string_view kDur = ", \"dur\": ";
        const std::string_view tail = extra.empty() ? no_args_ : ids_;
        char* at = chunk_.room(head.size() + 2 * (kIntDigits + 5) + kDur.size() + tail.size());
        at = put(at, std::string_view(head).substr(first_ ? 1 : 0));  // the first has no comma
        first_ = false;
        at = put_micros(at, begin);
        at = put(at, kDur);
        at = put_micros(at, end - begin);
        chunk_.done(put(at, tail));
        if (!extra.empty()) {
            std::string& out = chunk_.text();
            args_(extra, out);
            out += '}';
        }
        ++events_;
        chunk_.maybe_flush();
    }

    const NameTable& names_;
    const Survey& survey_;
    int64_t pid_;
    double origin_;
    double scale_;
    const ArgsWriter& args_;
    Chunk& chunk_;
    bool& first_;
    uint64_t& events_;
    int64_t thread_ = 0;
    std::string ids_;                         // the track's ids, up to the args
    std::string no_args_;                     // the end of an event without args
    std::vector<std::string> heads_;          // per name: ",", the event up to its start time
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
                     double origin, double scale, Chunk& chunk, bool& first_profile)
        : names_(names),
          process_(process),
          survey_(*process.survey),
          frames_(frames),
          origin_(origin),
          scale_(scale),
          chunk_(chunk),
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
        std::string& out = chunk_.text();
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
        std::string& out = chunk_.text();
        out += first_event_ ? "], \"startValue\": " : "\n], \"startValue\": ";
        append_int(out, first_event_ ? 0 : start_value_);
        out += ", \"endValue\": ";
        append_int(out, first_event_ ? 0 : now_);
        out += '}';
        chunk_.maybe_flush();
    }

    void event(char type, NameId name, int64_t at) {
        // Per name: the event up to its time, as an opening; its frame is numbered when first met.
        constexpr std::string_view kType = ",\n{\"type\": \"";
        if (events_of_.size() <= name) {
            events_of_.resize(names_.size());
        }
        std::string& head = events_of_[name];
        if (head.empty()) {
            head = kType;
            head += "O\", \"frame\": ";
            append_int(head, frames_.id(names_.name(name)));
            head += ", \"at\": ";
        }
        if (first_event_) {
            start_value_ = at;
        }
        const size_t skip = first_event_ ? 1 : 0;  // the first has no comma
        first_event_ = false;
        char* const start = chunk_.room(head.size() + kIntDigits + 1);
        char* end = put(start, std::string_view(head).substr(skip));
        start[kType.size() - skip] = type;
        end = put_int(end, at);
        *end++ = '}';
        chunk_.done(end);
        chunk_.maybe_flush();
    }

    const NameTable& names_;
    const SpeedscopeProcess& process_;
    const Survey& survey_;
    Frames& frames_;
    double origin_;
    double scale_;
    Chunk& chunk_;
    bool& first_profile_;
    bool first_event_ = true;
    int64_t start_value_ = 0;
    size_t track_ = 0;
    int64_t now_ = std::numeric_limits<int64_t>::min();
    std::vector<Open> open_;
    std::vector<std::string> events_of_;  // per name: an opening event up to its time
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
    Chunk chunk(sink);
    std::string& out = chunk.text();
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
                           args, chunk, first, summary.events);
        reader.run(writer);
    }
    chunk.text() += first ? "]" : "\n]";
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
    Chunk chunk(sink);
    std::string& out = chunk.text();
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
        SpeedscopeWriter writer(reader.names(), process, frames, timeline.origin, scale, chunk,
                                first_profile);
        reader.run(writer);
        writer.finish();
    }
    chunk.text() +=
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
