/*
 * Packs activities into the report's byte columns while they arrive, so that their times need not
 * be kept as doubles. Each row is turned into ticks, coded as differences from the row before it
 * in the same track, and appended to that track's columns. Name ids stay unmapped until `bytes`
 * joins the columns, which lets the name mapping grow in the meantime. Rows go to the latest
 * track, so in a split profile a top-level row has to come before the rows below it.
 */
#include "analysis/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vorel::analysis {

namespace {

// Seven bits go out per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. Zero still takes one byte, so a column has a number for each of its rows.
void put_unsigned(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void put_signed(std::string& out, int64_t value) {
    // Zigzag: 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
    const uint64_t bits = static_cast<uint64_t>(value);
    // The shift is done on unsigned bits, where it cannot overflow. For -2 it gives ...FC, and
    // flipping all the bits leaves 3.
    put_unsigned(out, (bits << 1) ^ (value < 0 ? ~uint64_t{0} : uint64_t{0}));
}

// Ticks beyond what the page's script reads exactly (2^53) are held there.
constexpr double kMaxTicks = 9007199254740992.0;

}  // namespace

TimelineTracks::TimelineTracks(std::optional<double> origin, double scale,
                               std::vector<int32_t> names, bool split_threads)
    : origin_(origin), scale_(scale), names_(std::move(names)), split_(split_threads) {
    if (!split_) {
        // An unsplit profile has its one track from the start, even if no row ever comes.
        tracks_.emplace_back();
    }
}

int64_t TimelineTracks::ticks(double value) const {
    const double scaled = std::nearbyint((value - origin_.value_or(0.0)) * scale_);
    if (std::isnan(scaled)) {
        return 0;
    }
    // The clamp has to precede the cast, since converting a double outside the int64 range is
    // undefined. It also keeps the difference of two ticks within int64.
    return static_cast<int64_t>(std::clamp(scaled, -kMaxTicks, kMaxTicks));
}

int32_t TimelineTracks::page_name(int32_t name) const {
    if (name < 0 || static_cast<size_t>(name) >= names_.size()) {
        return 0;
    }
    return names_[static_cast<size_t>(name)];
}

void TimelineTracks::add(const int32_t* depth, const int32_t* name, const double* start,
                         const double* end, size_t count) {
    for (size_t row = 0; row < count; ++row) {
        add_row(depth[row], name[row], start[row], end[row]);
    }
}

void TimelineTracks::add_row(int32_t level, int32_t name, double start, double end) {
    // The first row sets a missing origin even if it is a top-level row that only names a track. A
    // later row may start before it; its ticks are then negative.
    if (rows_++ == 0 && !origin_) {
        origin_ = start;
    }
    if (split_) {
        if (level == 0) {
            tracks_.emplace_back();
            tracks_.back().name = name;
            return;
        }
        // The thread's own level is left out, so its direct children are at depth 0.
        --level;
    }
    if (tracks_.empty()) {  // rows below a top level that was not given: not a track's
        return;
    }
    Track& track = tracks_.back();
    const int64_t first = ticks(start);
    // An end before the start counts as a span of 0, which keeps the unsigned cast below valid.
    const int64_t last = std::max(first, ticks(end));
    // With a previous start of 1500 ticks and this one at 1200, -300 is stored, as 599 after
    // zigzag.
    put_signed(track.start, first - track.previous_start);
    put_unsigned(track.span, static_cast<uint64_t>(last - first));
    put_signed(track.depth_column, static_cast<int64_t>(level) - track.previous_depth);
    track.profile_names.push_back(name);
    // The first row sets both bounds, as the initial zeros are not times of the track. Starts need
    // the comparison too, because rows that come at their close are out of order.
    if (track.rows == 0 || first < track.first) {
        track.first = first;
    }
    if (track.rows == 0 || last > track.last) {
        track.last = last;
    }
    track.previous_start = first;
    track.previous_depth = level;
    track.depth = std::max(track.depth, level);
    ++track.rows;
}

std::string TimelineTracks::bytes(const Track& track) const {
    std::string names;
    names.reserve(track.profile_names.size() * 2);
    for (const int32_t name : track.profile_names) {
        put_unsigned(names, static_cast<uint64_t>(page_name(name)));
    }
    std::string out;
    // The 40 spare bytes cover four length prefixes of at most ten bytes each.
    out.reserve(track.start.size() + track.span.size() + track.depth_column.size() + names.size() +
                40);
    const std::string& name_column = names;
    for (const std::string* column :
         {&track.start, &track.span, &track.depth_column, &name_column}) {
        put_unsigned(out, column->size());
        out += *column;
    }
    return out;
}

namespace {

// The visitor of a report's pass: the timeline and the call trees' builders, in turn.
class ReportPass : public Visitor {
public:
    ReportPass(TimelineTracks& timeline, const std::vector<CallTree*>& calls,
               const NameTable& names)
        : timeline_(timeline) {
        builders_.reserve(calls.size());
        for (CallTree* tree : calls) {
            // The pointers are dereferenced here, so none of `calls` may be null.
            builders_.emplace_back(*tree, names);
        }
    }

    void activity_open(const Activity& activity) {
        timeline_.activity_open(activity);
        for (CallTreeBuilder& builder : builders_) {
            builder.activity_open(activity);
        }
    }

    void activity_close(const Activity& activity) {
        timeline_.activity_close(activity);
        for (CallTreeBuilder& builder : builders_) {
            builder.activity_close(activity);
        }
    }

private:
    TimelineTracks& timeline_;
    std::vector<CallTreeBuilder> builders_;
};

}  // namespace

void read_report_pass(TreeReader& reader, TimelineTracks& timeline,
                      const std::vector<CallTree*>& calls) {
    ReportPass pass(timeline, calls, reader.names());
    reader.run(pass);
}

}  // namespace vorel::analysis
