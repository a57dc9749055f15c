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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorel::analysis {

class TimelineTracks {
public:
    struct Track {
        int32_t name = -1;  // the thread activity's page name id; -1 for an unsplit profile
        size_t rows = 0;
        int32_t depth = 0;  // the deepest activity's depth, 0 at the top
        int64_t first = 0;  // the earliest start and the latest end, in ticks
        int64_t last = 0;
        std::string start, span, depth_column, name_column;
        int64_t previous_start = 0;
        int32_t previous_depth = 0;
    };

    // `names` maps the profile's name ids to the page's; `split_threads` makes a track of each
    // top-level activity, which is left out (the track is named after it).
    TimelineTracks(double origin, double scale, std::vector<int32_t> names, bool split_threads);

    // Maps more of the profile's name ids (the next ones, as a reader meets new names).
    void add_names(const std::vector<int32_t>& names) {
        names_.insert(names_.end(), names.begin(), names.end());
    }
    size_t names() const { return names_.size(); }
    // Adds `count` activity rows, the next ones in pre-order.
    void add(const int32_t* depth, const int32_t* name, const double* start, const double* end,
             size_t count);

    std::vector<Track>& tracks() { return tracks_; }
    // A track's bytes, as described above.
    static std::string bytes(const Track& track);

private:
    int64_t ticks(double value) const;
    int32_t page_name(int32_t name) const;

    double origin_;
    double scale_;
    std::vector<int32_t> names_;
    bool split_;
    std::vector<Track> tracks_;
};

}  // namespace vorel::analysis
