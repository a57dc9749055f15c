/*
 * Turns a tree text into rows batch by batch: `next` steps the reader, whose callbacks fill
 * `ready_`, and surplus rows wait there for the following call.
 */
#include "analysis/rows.hpp"

#include <utility>

namespace vorel::analysis {

std::vector<ActivityRow> ActivityRows::next(TreeReader& reader, size_t count) {
    while (ready_.size() < count && reader.step(*this)) {
    }
    if (ready_.size() <= count) {
        return std::move(ready_);
    }
    // With `count` 2 and three rows ready, the third moves to `rest`; the swap then keeps it for
    // the next call and returns the first two.
    std::vector<ActivityRow> rest(std::make_move_iterator(ready_.begin() + count),
                                  std::make_move_iterator(ready_.end()));
    ready_.resize(count);
    std::swap(rest, ready_);
    return rest;
}

void ActivityRows::activity_open(const Activity& activity) {
    if (activity.known_at_open) {
        add(activity, std::string(activity.extra));
    } else {
        pending_extra_.emplace_back(activity.extra);
    }
}

void ActivityRows::activity_close(const Activity& activity) {
    if (!activity.known_at_open) {
        // Activities nest, so the last text pushed belongs to the one closing now.
        add(activity, std::move(pending_extra_.back()));
        pending_extra_.pop_back();
    }
}

void ActivityRows::add(const Activity& activity, std::string extra) {
    ready_.push_back(ActivityRow{activity.number, activity.parent, activity.depth, activity.name,
                                 activity.begin, activity.finish, std::move(extra)});
}

}  // namespace vorel::analysis
