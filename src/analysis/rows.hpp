// Rows of a tree's activities for tabular exports (Parquet): one row per activity with its
// number in pre-order, the number of the nearest enclosing activity and the depth among
// activities (0 for a top-level activity), taken from a reader in batches. Times are the
// effective intervals (see reader.hpp). An activity comes when it opens, or, if it was still open
// in the tree (its end known only when its record closes), when it closes; so rows are in
// pre-order but for those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/reader.hpp"

namespace vorel::analysis {

struct ActivityRow {
    uint64_t number;
    uint64_t parent;  // kNoActivity at the top
    uint32_t depth;
    NameId name;
    double begin;
    double finish;
    std::string extra;  // the extra record's body; empty for no entries
};

class ActivityRows : public Visitor {
public:
    // Reads on until `count` rows are ready (fewer at the end of the text) and hands them over.
    std::vector<ActivityRow> next(TreeReader& reader, size_t count);

    void activity_open(const Activity& activity);
    void activity_close(const Activity& activity);

private:
    void add(const Activity& activity, std::string extra);

    std::vector<ActivityRow> ready_;
    std::vector<std::string> pending_extra_;  // of the still-open activities
};

}  // namespace vorel::analysis
