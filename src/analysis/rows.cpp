#include "analysis/rows.hpp"

namespace vorel::analysis {

ActivityRows::ActivityRows(const Profile& profile) {
    const size_t nodes = profile.size();
    std::vector<int64_t> row_of(nodes, -1);  // by node index; -1 for nodes that are no activity
    node_.reserve(profile.activities());
    parent_.reserve(profile.activities());
    depth_.reserve(profile.activities());
    for (Index i = 0; i < nodes; ++i) {
        if (!profile.is_activity(i)) {
            continue;
        }
        const Index above = profile.activity_parent(i);
        // Pre-order: the enclosing activity always has its row already.
        const int64_t parent = above == kNone ? -1 : row_of[above];
        row_of[i] = static_cast<int64_t>(node_.size());
        node_.push_back(i);
        parent_.push_back(parent);
        depth_.push_back(parent < 0 ? 0 : depth_[static_cast<size_t>(parent)] + 1);
    }
}

}  // namespace vorel::analysis
