// Profile: one tree text, scanned into flat arrays in a single pass, for the analysis commands.
//
// Reading a tree text through deserialize_tree_ builds a Node and a dictionary per activity;
// the commands only need names, bounds and the shape, so the scanner keeps exactly that: one
// entry per node record, in pre-order (the order of the text), with the parent's index and the
// index just past the subtree. Names are interned; extra records are skipped by their length
// (in code points) and only located, never evaluated. The Profile keeps views into the text,
// which the caller must keep alive and unchanged.
//
// Activities are the nodes with a finite start; other nodes (the virtual root, virtual nodes
// left in the tree, nodes without a start) stand for no activity and their children take their
// place. Every activity gets an effective interval that nests: a still-open activity (its end
// is missing or lies before its start) lasts until the latest end below it, a child is clamped
// into its parent and a sibling starts no earlier than the previous sibling ended. Every
// aggregate and export is computed from these intervals, so they agree with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::analysis {

using Index = uint32_t;
using NameId = uint32_t;
inline constexpr Index kNone = UINT32_MAX;

class Profile {
public:
    // Scans a tree text (UTF-8). Throws std::invalid_argument naming the fault and its byte
    // offset when the text is not a tree text; never reads outside it. With `escaped_names`, the
    // names are those of a forest file's escaped tree text (util/field_escapes.hpp), and are read
    // back to what they were.
    explicit Profile(std::string_view text, bool escaped_names = false);

    // The tree text up to and including the "%" before the root's node text.
    std::string_view header() const { return header_; }

    size_t size() const { return name_.size(); }  // node records, the root's included
    size_t activities() const { return activities_; }
    // Levels of the tree, the root's included (a root alone has depth 1).
    uint32_t depth() const { return depth_; }
    const std::vector<std::string_view>& names() const { return names_; }

    // Per node, by pre-order index (0 is the root).
    NameId name(Index i) const { return name_[i]; }
    std::string_view name_text(Index i) const { return names_[name_[i]]; }
    double start(Index i) const { return start_[i]; }
    double end(Index i) const { return end_[i]; }
    Index parent(Index i) const { return parent_[i]; }
    Index subtree_end(Index i) const { return subtree_end_[i]; }  // one past the last descendant
    uint32_t level(Index i) const { return level_[i]; }
    // Body of the node's extra record; empty for an empty dictionary.
    std::string_view extra(Index i) const;

    // Activities: effective intervals in the tree's units and the nearest enclosing activity.
    bool is_activity(Index i) const { return activity_parent_[i] != kNotActivity; }
    Index activity_parent(Index i) const { return activity_parent_[i]; }  // kNone: top level
    double begin(Index i) const { return begin_[i]; }
    double finish(Index i) const { return finish_[i]; }
    double span(Index i) const { return finish_[i] - begin_[i]; }
    // Span minus the spans of the activities directly below.
    double self_time(Index i) const { return self_[i]; }
    // The nodes strictly below `node` as an index range; every node for kNone.
    std::pair<Index, Index> below(Index node) const {
        return node == kNone ? std::pair<Index, Index>(0, static_cast<Index>(size()))
                             : std::pair<Index, Index>(node + 1, subtree_end_[node]);
    }
    // The activities with no activity above them, in order.
    std::vector<Index> top_level() const;
    // Earliest effective begin and latest effective finish of the activities in [from, to);
    // false when there is none.
    bool activity_bounds(Index from, Index to, double& first, double& last) const;

private:
    static constexpr Index kNotActivity = UINT32_MAX - 1;

    void scan_header(std::string_view text, size_t& pos);
    void scan_nodes(std::string_view text, size_t pos);
    void settle_activities();
    void unescape_names();

    std::string_view header_;
    std::vector<NameId> name_;
    std::vector<double> start_, end_;
    std::vector<Index> parent_, subtree_end_;
    std::vector<uint32_t> level_;
    std::vector<uint32_t> extra_;  // index into extras_, or kNone
    std::vector<std::string_view> extras_;
    std::vector<std::string_view> names_;
    std::deque<std::string> unescaped_names_;  // what names_ views for escaped names

    std::vector<Index> activity_parent_;
    std::vector<double> begin_, finish_, self_;
    size_t activities_ = 0;
    uint32_t depth_ = 0;
};

}  // namespace vorel::analysis
