// Timeline columns of the HTML report: the activities of a profile, split into tracks (one per
// thread of a recording split by thread, else one), as compact byte columns that the page's
// script decodes.
//
// A track's bytes are four columns, each prefixed with its length as an unsigned LEB128 number;
// a column holds one LEB128 number per activity, in pre-order:
//   start: the start in ticks (whole units of 1/scale) after the origin, less the previous
//          activity's, zigzag-coded (pre-order starts mostly grow, so the numbers stay small);
//   span:  the end in ticks less the start in ticks;
//   depth: the depth less the previous activity's, zigzag-coded;
//   name:  the page's name id.
// Deflate then squeezes the repeats (the same names and depths in runs).
//
// `read_report_pass` reads a tree's text once for the report: its activities go into the tracks
// and are merged into call trees, in the one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/call_tree.hpp"
#include "analysis/reader.hpp"

namespace vorel::analysis {

class TimelineTracks {
public:
    struct Track {
        int32_t name = -1;  // the thread activity's profile name id; -1 for an unsplit profile
        size_t rows = 0;
        int32_t depth = 0;  // the deepest activity's depth, 0 at the top
        int64_t first = 0;  // the earliest start and the latest end, in ticks
        int64_t last = 0;
        std::string start, span, depth_column;
        // The profile's name ids: the page's are known only once the profile's names are.
        std::vector<int32_t> profile_names;
        int64_t previous_start = 0;
        int32_t previous_depth = 0;
    };

    // `names` maps the profile's name ids to the page's; `split_threads` makes a track of each
    // top-level activity, which is left out (the track is named after it). Without an `origin`,
    // the first row's start is the origin.
    TimelineTracks(std::optional<double> origin, double scale, std::vector<int32_t> names,
                   bool split_threads);

    // Maps more of the profile's name ids (the next ones, as a reader meets new names).
    void add_names(const std::vector<int32_t>& names) {
        names_.insert(names_.end(), names.begin(), names.end());
    }
    size_t names() const { return names_.size(); }
    // Adds `count` activity rows, the next ones in pre-order.
    void add(const int32_t* depth, const int32_t* name, const double* start, const double* end,
             size_t count);
    // Adds an activity as a reader meets it: it comes when it opens, or, if its end is known
    // only when it closes, then (the order of the rows of Reader.rows).
    void activity_open(const Activity& activity) {
        if (activity.known_at_open) {
            add_row(activity);
        }
    }
    void activity_close(const Activity& activity) {
        if (!activity.known_at_open) {
            add_row(activity);
        }
    }

    bool split() const { return split_; }
    // The rows given so far, the top-level ones of a split profile included.
    size_t rows() const { return rows_; }
    // The origin given or taken from the first row; none before it when none was given.
    std::optional<double> origin() const { return origin_; }
    const std::vector<Track>& tracks() const { return tracks_; }
    // The page's name id of a profile's name id (0 for one not mapped).
    int32_t page_name(int32_t name) const;
    // A track's bytes, as described above, its names mapped to the page's.
    std::string bytes(const Track& track) const;

private:
    void add_row(int32_t depth, int32_t name, double start, double end);
    void add_row(const Activity& activity) {
        add_row(static_cast<int32_t>(activity.depth), static_cast<int32_t>(activity.name),
                activity.begin, activity.finish);
    }
    int64_t ticks(double value) const;

    std::optional<double> origin_;
    double scale_;
    std::vector<int32_t> names_;
    bool split_;
    std::vector<Track> tracks_;
    size_t rows_ = 0;
};

// Reads the rest of `reader`'s text: each activity goes into `timeline` and is merged into each
// of `calls`.
void read_report_pass(TreeReader& reader, TimelineTracks& timeline,
                      const std::vector<CallTree*>& calls);

}  // namespace vorel::analysis
