// Rows of a profile's activities for tabular exports (Parquet): one row per activity, numbered
// in pre-order, with the row of the nearest enclosing activity and the depth among activities
// (0 for a top-level activity). Times are the effective intervals of the Profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/profile.hpp"

namespace vorel::analysis {

class ActivityRows {
public:
    explicit ActivityRows(const Profile& profile);

    size_t size() const { return node_.size(); }
    Index node(size_t row) const { return node_[row]; }
    // Row of the enclosing activity; -1 for a top-level activity.
    int64_t parent(size_t row) const { return parent_[row]; }
    uint32_t depth(size_t row) const { return depth_[row]; }

private:
    std::vector<Index> node_;
    std::vector<int64_t> parent_;
    std::vector<uint32_t> depth_;
};

}  // namespace vorel::analysis
