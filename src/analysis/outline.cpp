/*
 * Prints a profile's tree as a text table, one row per node in pre-order, through a sink's buffer.
 * The heading and the root row come first, and the root's bounds fix the time origin and the span
 * that later rows are measured against. From there an explicit stack drives the walk: popping a
 * node writes its row and pushes its listed children, while popping a summary entry writes a count
 * of those left out. The options decide which children are listed, which are expanded and what
 * their shares are taken of.
 */
#include "analysis/outline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "analysis/text.hpp"

namespace vorel::analysis {

namespace {

// Wide enough for 99999.999999 with its six decimals; the share column's 7 holds "100.0%".
constexpr size_t kNumberWidth = 12;
constexpr size_t kShareWidth = 7;
// Deeper levels keep this indentation and show their level number, so lines stay short.
constexpr uint32_t kIndentLimit = 40;

// Compares the raw bounds for three pairs of infinities. A pair with one finite bound, a NaN or
// two negative infinities is not virtual.
bool is_virtual(double start, double end) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return (start == inf && end == inf) || (start == -inf && end == inf) ||
           (start == inf && end == -inf);
}

struct Bounds {
    double start;
    double end;
    double span() const { return end - start; }
};

class OutlineWriter {
public:
    OutlineWriter(const Profile& profile, const OutlineOptions& options, Sink& sink)
        : profile_(profile), options_(options), sink_(sink) {}

    void write() {
        write_heading();
        // Node 0 exists in any constructed Profile, since parsing fails on a text without a node
        // record.
        const Bounds root = bounds(0);
        // Without a finite root start, the start column shows times as recorded.
        origin_ = std::isfinite(root.start) ? root.start : 0.0;
        root_span_ = root.span();
        write_row(0, 0, root, std::nan(""));
        // Entries: a node to show at a level with the span its share is taken of, or (with
        // node == kNone) a summary line for `hidden` children.
        struct Pending {
            Index node;
            uint32_t level;
            double whole;
            bool expand;
            size_t hidden;
        };
        // Deep trees grow this vector and not the call stack.
        std::vector<Pending> stack;
        std::vector<Pending> children;
        auto push_children = [&](Index parent, uint32_t level, double span) {
            if (options_.max_depth >= 0 && level > options_.max_depth) {
                return;
            }
            // With a root of 10, a node of 4 and its child of 1, the child's share is 25% of its
            // parent or 10% of the root.
            const double whole = options_.of_root ? root_span_ : span;
            const Index hot = options_.hot ? hottest_child(parent) : kNone;
            children.clear();
            size_t hidden = 0;
            for (Index c = parent + 1; c < profile_.subtree_end(parent);
                 c = profile_.subtree_end(c)) {
                // On the hot path the longest child is listed even below the minimum share; its
                // siblings appear only if a minimum is set and they reach it.
                const bool listed = options_.hot ? c == hot || (has_min_share() && passes(c, whole))
                                                 : !has_min_share() || passes(c, whole);
                if (listed) {
                    children.push_back(Pending{c, level, whole, !options_.hot || c == hot, 0});
                } else {
                    ++hidden;
                }
            }
            // The count of hidden children closes their group; on the hot path it comes first,
            // so that each level reads "so many others", then the activity followed.
            const Pending summary{kNone, level, 0.0, false, hidden};
            if (hidden > 0 && !options_.hot) {
                stack.push_back(summary);
            }
            // The last entry pushed is popped first, so the reversed order makes the first child
            // come out first, with its whole subtree before its next sibling.
            stack.insert(stack.end(), children.rbegin(), children.rend());
            if (hidden > 0 && options_.hot) {
                stack.push_back(summary);
            }
        };
        push_children(0, 1, root_span_);
        while (!stack.empty()) {
            // Copied, because push_children may reallocate the stack while the entry's values are
            // still needed.
            const Pending entry = stack.back();
            stack.pop_back();
            if (entry.node == kNone) {
                write_summary(entry.level, entry.hidden);
                continue;
            }
            const Bounds here = bounds(entry.node);
            write_row(entry.node, entry.level, here, share(here.span(), entry.whole));
            if (entry.expand) {
                push_children(entry.node, entry.level + 1, here.span());
            }
        }
        sink_.flush();
    }

private:
    bool has_min_share() const { return options_.min_share >= 0.0; }

    // A node's bounds; a virtual node spans the finite bounds of its children.
    Bounds bounds(Index i) const {
        const double start = profile_.start(i);
        const double end = profile_.end(i);
        if (!is_virtual(start, end)) {
            return Bounds{start, end};
        }
        double first = std::numeric_limits<double>::infinity();
        double last = -first;
        // Only direct children count, by their raw bounds: a virtual child adds nothing, and a
        // virtual node without finite child bounds gets NaN for its start and end.
        for (Index c = i + 1; c < profile_.subtree_end(i); c = profile_.subtree_end(c)) {
            if (std::isfinite(profile_.start(c))) {
                first = std::min(first, profile_.start(c));
            }
            if (std::isfinite(profile_.end(c))) {
                last = std::max(last, profile_.end(c));
            }
        }
        return Bounds{std::isfinite(first) ? first : std::nan(""),
                      std::isfinite(last) ? last : std::nan("")};
    }

    // A span of 0.5 in a whole of 2.0 gives 25. NaN stands for an unknown share, which covers
    // infinite spans and a whole of zero or less.
    static double share(double span, double whole) {
        if (!std::isfinite(span) || !std::isfinite(whole) || whole <= 0.0) {
            return std::nan("");
        }
        return 100.0 * span / whole;
    }

    // Children whose share is unknown are always shown.
    bool passes(Index child, double whole) const {
        const double value = share(bounds(child).span(), whole);
        return std::isnan(value) || value >= options_.min_share;
    }

    // Ties keep the earliest child. A child with a NaN span wins only if it comes first and no
    // later one has a finite or positive infinite span, as `longest` then stays at minus infinity.
    // Returns kNone for a leaf.
    Index hottest_child(Index parent) const {
        Index best = kNone;
        double longest = -std::numeric_limits<double>::infinity();
        for (Index c = parent + 1; c < profile_.subtree_end(parent); c = profile_.subtree_end(c)) {
            const double span = bounds(c).span();
            if (best == kNone || span > longest) {
                best = c;
                longest = std::isnan(span) ? longest : span;
            }
        }
        return best;
    }

    void indent(std::string& out, uint32_t level) const {
        out.append(2 * static_cast<size_t>(std::min(level, kIndentLimit)), ' ');
        // Level 41 gets 80 spaces, then "[41] ".
        if (level > kIndentLimit) {
            out += '[';
            append_int(out, level);
            out += "] ";
        }
    }

    void write_heading() {
        std::string& out = sink_.buffer();
        append_right(out, "start", kNumberWidth);
        out += "  ";
        append_right(out, "span", kNumberWidth);
        out += "  ";
        append_right(out, options_.of_root ? "of run" : "share", kShareWidth);
        out += "  activity\n";
    }

    void write_row(Index i, uint32_t level, const Bounds& here, double share_value) {
        std::string& out = sink_.buffer();
        cell_.clear();
        append_fixed(cell_, here.start - origin_, 6);
        append_right(out, cell_, kNumberWidth);
        out += "  ";
        cell_.clear();
        append_fixed(cell_, here.span(), 6);
        append_right(out, cell_, kNumberWidth);
        out += "  ";
        cell_.clear();
        // An unknown share leaves the cell empty, as in the root's row.
        if (!std::isnan(share_value)) {
            append_fixed(cell_, share_value, 1);
            cell_ += '%';
        }
        append_right(out, cell_, kShareWidth);
        out += "  ";
        indent(out, level);
        // Tests the profile's raw bounds, since `here` already has a virtual node's infinities
        // replaced.
        if (is_virtual(profile_.start(i), profile_.end(i))) {
            out += '+';
        } else {
            append_printable(out, profile_.name_text(i));
        }
        out += '\n';
        sink_.maybe_flush();
    }

    void write_summary(uint32_t level, size_t hidden) {
        std::string& out = sink_.buffer();
        // Skips the three number columns and their two-space gaps, 12 + 12 + 7 + 6 = 37, so the
        // text lines up with the activity column.
        out.append(2 * kNumberWidth + kShareWidth + 6, ' ');
        indent(out, level);
        out += "\xE2\x80\xA6 ";  // "…"
        append_int(out, static_cast<int64_t>(hidden));
        out += hidden == 1 ? " more activity" : " more activities";
        if (has_min_share()) {
            char share_text[32];
            // %g drops trailing zeros, so 5.0 reads "5" and 0.25 stays "0.25".
            std::snprintf(share_text, sizeof share_text, "%g", options_.min_share);
            out += " under ";
            out += share_text;
            out += options_.of_root ? "% of the run" : "%";
        }
        out += '\n';
        sink_.maybe_flush();
    }

    // Held by reference, so the profile, options and sink must outlive the writer.
    const Profile& profile_;
    const OutlineOptions& options_;
    Sink& sink_;
    // Set by write() before the first row, because write_row subtracts it from each start.
    double origin_ = 0.0;
    double root_span_ = 0.0;
    // Scratch text for one number cell, cleared before each use so its storage is reused across
    // rows.
    std::string cell_;
};

}  // namespace

void write_outline(const Profile& profile, const OutlineOptions& options, Sink& sink) {
    OutlineWriter(profile, options, sink).write();
}

}  // namespace vorel::analysis
