/*
 * Prints a tree of timed nodes as indented rows by running separate visitors over the same text.
 * Shape has to run first, since it supplies the bounds, open ends and level counts that later
 * passes read. HotPath runs next only when the hot option is set and yields a linked chain of
 * steps, which OutlineWriter follows from the root while it prints. Each visitor tracks its place
 * with its own stack: node_open pushes an entry on every path, even when it returns false to skip
 * the subtree, because node_close pops one for that node too. write_outline orders the passes and
 * picks a depth for bounded output.
 */
#include "analysis/outline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/text.hpp"

namespace vorel::analysis {

namespace {

// The heading, the rows and the padding of summary lines share these widths, so a change here
// moves all three together.
constexpr size_t kNumberWidth = 12;
constexpr size_t kShareWidth = 7;
// Deeper levels keep this indentation and show their level number, so lines stay short.
constexpr uint32_t kIndentLimit = 40;

// NaN marks an end that is not known, and it carries through span() into shares and comparisons.
struct Bounds {
    double start;
    double end;
    double span() const { return end - start; }
};

// NaN means the share is unknown, which includes a whole of zero length. write_row then leaves the
// cell blank, and passes() lets the child through.
double share(double span, double whole) {
    if (!std::isfinite(span) || !std::isfinite(whole) || whole <= 0.0) {
        return std::nan("");
    }
    return 100.0 * (span / whole);  // the quotient first: 1e308 / 1.7e308 is 58.8%
}

// What the first pass finds: the ends of the activities still open in the tree, the bounds of
// each node that stands for no activity (the virtual root: those of what lies below it) and how
// many nodes each level holds. Rows show the effective intervals, as every other view does.
struct Shape : Visitor {
    std::unordered_map<uint64_t, Bounds> other_bounds;
    // Filled only for activities whose finish was not known when they opened. Later readers get a
    // pointer to this map, so the Shape has to outlive their runs.
    OpenEnds open_ends;
    std::vector<uint64_t> per_level;
    uint64_t nodes = 0;
    Bounds root{std::nan(""), std::nan("")};

    bool node_open(const NodeRecord& record) {
        ++nodes;
        if (per_level.size() <= record.level) {
            per_level.resize(record.level + 1, 0);
        }
        ++per_level[record.level];
        constexpr double inf = std::numeric_limits<double>::infinity();
        // The infinities are the neutral start for min and max: the first known child bound
        // replaces them, and one that is still infinite at close means nothing below had a known
        // bound.
        open_.push_back(Open{record.index, record.activity, inf, -inf});
        return true;
    }

    void activity_close(const Activity& activity) {
        if (!activity.known_at_open) {
            open_ends[activity.node] = activity.finish;
        }
        // Held over for the node_close that follows, which has no bounds of its own to read.
        closed_ = Bounds{activity.begin, activity.finish};
    }

    // Settles a node's bounds once its subtree is done and widens its parent's with them. Children
    // spanning 2 to 5 and 4 to 9 give a virtual parent 2 to 9. An activity passes up its own
    // interval, whatever its children gathered in its entry.
    void node_close(const NodeRecord&) {
        const Open closing = open_.back();
        open_.pop_back();
        Bounds bounds = closed_;  // an activity's: its activity_close came just before
        if (!closing.activity) {
            bounds = Bounds{std::isfinite(closing.first) ? closing.first : std::nan(""),
                            std::isfinite(closing.last) ? closing.last : std::nan("")};
            other_bounds[closing.index] = bounds;
        }
        if (closing.index == 0) {
            root = bounds;
        }
        if (!open_.empty()) {
            Open& up = open_.back();
            if (std::isfinite(bounds.start)) {
                up.first = std::min(up.first, bounds.start);
            }
            if (std::isfinite(bounds.end)) {
                up.last = std::max(up.last, bounds.end);
            }
        }
    }

    // A record's bounds in the passes after this one, which know the ends of open activities.
    Bounds bounds(const NodeRecord& record) const {
        // An activity's finish is taken from the record, so the reader must have been given
        // open_ends before its run.
        if (record.activity) {
            return Bounds{record.begin, record.finish};
        }
        const auto found = other_bounds.find(record.index);
        return found == other_bounds.end() ? Bounds{std::nan(""), std::nan("")} : found->second;
    }

private:
    struct Open {
        uint64_t index;
        bool activity;
        double first;  // the bounds of what lies below it
        double last;
    };
    std::vector<Open> open_;
    Bounds closed_{std::nan(""), std::nan("")};
};

// Whether a child is listed under `min_share`: children whose share is unknown always are.
bool passes(double span, double whole, double min_share) {
    const double value = share(span, whole);
    return std::isnan(value) || value >= min_share;
}

// The hot path: from the root, the child with the longest span at each level (the first of
// equals), with the number of children each of its nodes leaves unlisted. Only the subtree of
// the current candidate of each open level is read; the others are stepped over.
class HotPath : public Visitor {
public:
    // One link of the finished path. Steps are built from the deepest node upwards, and each owns
    // the rest of the path below it, so a tail is handed up by moving a pointer.
    struct Step {
        uint64_t node;
        uint64_t hidden;  // children of this node that are not listed
        std::shared_ptr<const Step> next;
    };

    HotPath(const Shape& shape, const OutlineOptions& options, double root_span)
        : shape_(shape), options_(options), root_span_(root_span) {}

    bool node_open(const NodeRecord& record) {
        const double span = shape_.bounds(record).span();
        if (!open_.empty()) {
            Open& up = open_.back();
            // Returning before the counters change keeps children beyond the depth limit out of
            // the hidden count.
            if (options_.max_depth >= 0 && record.level > options_.max_depth) {
                open_.push_back(Open{record.index, span, false});
                return false;
            }
            ++up.children;
            const double whole = options_.of_root ? root_span_ : up.span;
            // Without a min_share no child counts as passing, so the followed child is the only
            // one listed.
            const bool listed =
                options_.min_share >= 0.0 && passes(span, whole, options_.min_share);
            up.passing += listed;
            // The first child is taken even if its span is unknown; longest then stays at minus
            // infinity, so a later known span beats it. With spans 3, 5, 5, 4 the candidate moves
            // from the first child to the second and stays there, as an equal span is not greater.
            const bool better = up.best == kNoActivity || span > up.longest;
            if (better) {
                up.best = record.index;
                up.best_passes = listed;
                // The beaten candidate's path is released before the new candidate's subtree is
                // read.
                up.best_path.reset();
                if (!std::isnan(span)) {
                    up.longest = span;
                }
            }
            open_.push_back(Open{record.index, span, better});
            return better;
        }
        open_.push_back(Open{record.index, span, true});
        return true;
    }

    // Turns a followed node into a step and hands it to its parent, where it replaces the path of
    // an earlier candidate. Entries that were stepped over are only popped.
    void node_close(const NodeRecord&) {
        Open closing = std::move(open_.back());
        open_.pop_back();
        if (!closing.followed) {
            return;
        }
        uint64_t listed = closing.passing;
        // The followed child is listed even when it misses min_share, so it must be added once
        // here. Of 10 children with 3 passing, the best among them, 7 are hidden; with no
        // min_share, 9 are.
        if (closing.best != kNoActivity && !closing.best_passes) {
            ++listed;
        }
        auto step = std::make_shared<const Step>(
            Step{closing.index, closing.children - listed, std::move(closing.best_path)});
        if (open_.empty()) {
            path_ = std::move(step);
        } else {
            open_.back().best_path = std::move(step);
        }
    }

    std::shared_ptr<const Step> path() const { return path_; }

private:
    struct Open {
        Open(uint64_t index_, double span_, bool followed_)
            : index(index_), span(span_), followed(followed_) {}
        uint64_t index;
        double span;
        bool followed;  // the candidate of its level, or the root
        uint64_t children = 0;
        uint64_t passing = 0;  // children that pass min_share
        uint64_t best = kNoActivity;
        bool best_passes = false;
        double longest = -std::numeric_limits<double>::infinity();
        std::shared_ptr<const Step> best_path;
    };

    // Both references are kept for the whole pass, so the shape and the options must outlive the
    // visitor.
    const Shape& shape_;
    const OutlineOptions& options_;
    double root_span_;
    std::vector<Open> open_;
    std::shared_ptr<const Step> path_;
};

class OutlineWriter : public Visitor {
public:
    OutlineWriter(const NameTable& names, const Shape& shape, const OutlineOptions& options,
                  const std::shared_ptr<const HotPath::Step>& hot, Sink& sink)
        : names_(names), shape_(shape), options_(options), hot_(hot), sink_(sink) {}

    // Decides for each node whether it gets a row and whether its subtree is read. The root always
    // gets a row, without a share, and sets the origin that all starts are measured from.
    bool node_open(const NodeRecord& record) {
        const Bounds here = shape_.bounds(record);
        if (open_.empty()) {
            origin_ = std::isfinite(here.start) ? here.start : 0.0;
            root_span_ = here.span();
            write_row(record, here, std::nan(""));
            open_.push_back(Open{record.level, here.span(), true, 0, 0});
            after_expanded(record);
            return true;
        }
        Open& up = open_.back();
        // Children cut off by depth are not added to hidden, so a depth limit alone produces no
        // summary line.
        if (!up.expand || (options_.max_depth >= 0 && record.level > options_.max_depth)) {
            open_.push_back(Open{record.level, here.span(), false, 0, 0});
            return false;
        }
        const double whole = options_.of_root ? root_span_ : up.span;
        const bool has_min_share = options_.min_share >= 0.0;
        // hot_ was already advanced when the parent was expanded, so it names the one child at
        // this level that the path goes through.
        const bool is_hot = options_.hot && hot_ != nullptr && hot_->node == record.index;
        bool listed =
            options_.hot
                ? is_hot || (has_min_share && passes(here.span(), whole, options_.min_share))
                : !has_min_share || passes(here.span(), whole, options_.min_share);
        // A limit of zero means no limit.
        if (listed && max_children_ > 0 && up.listed >= max_children_) {
            listed = false;
        }
        if (!listed) {
            ++up.hidden;
            open_.push_back(Open{record.level, here.span(), false, 0, 0});
            return false;
        }
        ++up.listed;
        write_row(record, here, share(here.span(), whole));
        // In hot mode a sibling that passes min_share gets its row, but its subtree stays closed.
        const bool expand = !options_.hot || is_hot;
        open_.push_back(Open{record.level, here.span(), expand, 0, 0});
        if (expand) {
            after_expanded(record);
        }
        return expand;
    }

    void node_close(const NodeRecord& record) {
        const Open closing = open_.back();
        open_.pop_back();
        // The count of hidden children closes their group (on the hot path it came first).
        if (!options_.hot && closing.expand && closing.hidden > 0) {
            write_summary(record.level + 1, closing.hidden);
        }
    }

    void set_max_children(uint64_t limit) { max_children_ = limit; }
    void write_heading() {
        std::string& out = sink_.buffer();
        append_right(out, "start", kNumberWidth);
        out += "  ";
        append_right(out, "span", kNumberWidth);
        out += "  ";
        append_right(out, options_.of_root ? "of run" : "share", kShareWidth);
        out += "  activity\n";
    }
    // Counts node rows only; the heading and the summary lines are left out.
    uint64_t rows() const { return rows_; }

private:
    struct Open {
        uint32_t level;
        double span;
        bool expand;
        uint64_t hidden;
        uint64_t listed;
    };

    // On the hot path, each level reads "so many others" first, then the activity followed.
    void after_expanded(const NodeRecord& record) {
        if (!options_.hot || hot_ == nullptr || hot_->node != record.index) {
            return;
        }
        // Read before hot_ moves on, because the count belongs to the step just reached and not to
        // the next one.
        const uint64_t hidden = hot_->hidden;
        hot_ = hot_->next;
        const bool children_shown =
            options_.max_depth < 0 || record.level + 1 <= options_.max_depth;
        if (hidden > 0 && children_shown) {
            write_summary(record.level + 1, hidden);
        }
    }

    // Level 40 gets 80 spaces; level 41 gets the same 80 followed by "[41] ".
    void indent(std::string& out, uint32_t level) const {
        out.append(2 * static_cast<size_t>(std::min(level, kIndentLimit)), ' ');
        if (level > kIndentLimit) {
            out += '[';
            append_int(out, level);
            out += "] ";
        }
    }

    void write_row(const NodeRecord& record, const Bounds& here, double share_value) {
        ++rows_;
        std::string& out = sink_.buffer();
        // cell_ is a member so that its storage can be reused from one cell and row to the next.
        cell_.clear();
        append_fixed(cell_, here.start - origin_, 6);
        append_right(out, cell_, kNumberWidth);
        out += "  ";
        cell_.clear();
        append_fixed(cell_, here.span(), 6);
        append_right(out, cell_, kNumberWidth);
        out += "  ";
        cell_.clear();
        if (!std::isnan(share_value)) {
            append_fixed(cell_, share_value, 1);
            cell_ += '%';
        }
        append_right(out, cell_, kShareWidth);
        out += "  ";
        indent(out, record.level);
        if (record.is_virtual()) {
            out += '+';
        } else {
            append_printable(out, names_.name(record.name));
        }
        out += '\n';
        sink_.maybe_flush();
    }

    void write_summary(uint32_t level, uint64_t hidden) {
        std::string& out = sink_.buffer();
        // Skips the three number columns and their two-space gaps: 2 * 12 + 7 + 6 = 37 characters,
        // where the activity column of a row starts.
        out.append(2 * kNumberWidth + kShareWidth + 6, ' ');
        indent(out, level);
        out += "\xE2\x80\xA6 ";  // "…"
        append_int(out, static_cast<int64_t>(hidden));
        out += hidden == 1 ? " more activity" : " more activities";
        if (options_.min_share >= 0.0) {
            char share_text[32];
            // %g drops trailing zeros, so 5.0 reads "5" and 0.5 reads "0.5".
            std::snprintf(share_text, sizeof share_text, "%g", options_.min_share);
            out += " under ";
            out += share_text;
            out += options_.of_root ? "% of the run" : "%";
        }
        out += '\n';
        sink_.maybe_flush();
    }

    const NameTable& names_;
    const Shape& shape_;
    const OutlineOptions& options_;
    std::shared_ptr<const HotPath::Step> hot_;  // the next step of the hot path to meet
    Sink& sink_;
    std::vector<Open> open_;
    double origin_ = 0.0;
    double root_span_ = 0.0;
    uint64_t max_children_ = 0;
    uint64_t rows_ = 0;
    std::string cell_;
};

}  // namespace

void write_outline(const OpenPass& open_pass, const OutlineOptions& options, Sink& sink) {
    Shape shape;
    open_pass().run(shape);
    // A copy, because bounding replaces max_depth. The later visitors hold references to it, so
    // they all work with the same limits.
    OutlineOptions chosen = options;
    bool bounded = false;
    if (options.bounded_lines > 0 && shape.nodes > static_cast<uint64_t>(options.bounded_lines)) {
        // As many levels as fit: the root's line, then level after level.
        bounded = true;
        uint64_t lines = 1;
        int64_t depth = 1;
        for (size_t level = 1; level < shape.per_level.size(); ++level) {
            lines += shape.per_level[level];
            // Level 1 is kept even when it is too long by itself; the limit on children set below
            // then shortens it. With levels of 1, 4, 30 and 500 nodes and a bound of 100, the sums
            // run 5, 35, 535, so the depth becomes 2.
            if (lines > static_cast<uint64_t>(options.bounded_lines) && level > 1) {
                break;
            }
            depth = static_cast<int64_t>(level);
        }
        chosen.max_depth = depth;
    }

    std::shared_ptr<const HotPath::Step> hot;
    if (chosen.hot) {
        // Uses the same chosen options as the writer, so that the hidden counts it stores agree
        // with the rows printed later.
        HotPath path(shape, chosen, shape.root.span());
        TreeReader& reader = open_pass();
        reader.know_open_ends(&shape.open_ends);
        reader.run(path);
        // The steps are shared, so the path stays valid after the visitor that built it is gone.
        hot = path.path();
    }

    TreeReader& reader = open_pass();
    // This is a new reader, so it has to be given the open ends again, and before run().
    reader.know_open_ends(&shape.open_ends);
    OutlineWriter writer(reader.names(), shape, chosen, hot, sink);
    if (bounded) {
        writer.set_max_children(static_cast<uint64_t>(options.bounded_lines));
    }
    writer.write_heading();
    reader.run(writer);
    if (bounded) {
        std::string& out = sink.buffer();
        out += "\xE2\x80\xA6 the outline shows ";  // "…"
        append_int(out, static_cast<int64_t>(writer.rows()));
        out += " of ";
        append_int(out, static_cast<int64_t>(shape.nodes));
        out += " nodes, down to depth ";
        append_int(out, chosen.max_depth);
        out += " (--depth N shows more levels, --all everything)\n";
    }
    sink.flush();
}

}  // namespace vorel::analysis
