// CallTree: the merged call tree of one or more tree texts. Activities reached by the same path
// of names (main > parse > read) become one node that sums their calls and times, so a call tree
// of millions of activities shrinks to the few thousand distinct paths a profile user reads.
// Adding several trees merges them (their top-level paths join at the root). A text is read once,
// as a stream: the call tree keeps nothing of it but the merged nodes.
//
// Everything per function follows from the merged nodes: calls and self time add up over the
// nodes of a name; total time adds up only over nodes that have no ancestor of the same name,
// so recursion is counted once. Per pair of caller and callee likewise: the time of a callee
// called by a caller adds up over the nodes where that pair is not already on the path above.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/flat_index.hpp"
#include "analysis/reader.hpp"

namespace vorel::analysis {

using Index = uint32_t;

struct CallNode {
    NameId name = kNone;  // kNone for the root
    Index parent = kNone;
    Index first_child = kNone;
    Index next_sibling = kNone;
    Index last_child = kNone;
    Index same_above = kNone;     // the nearest ancestor with the same name
    NameId looked_up = kNone;     // the name of the child last looked up, and that child:
    Index found = kNone;          // calls repeat, and this spares most lookups
    bool pair_recursive = false;  // an ancestor is the same name called by the same name
    uint64_t calls = 0;
    double total = 0.0;  // sum of the activities' spans
    double self = 0.0;   // sum of their self times
    double max = 0.0;    // longest single activity
    bool recursive() const { return same_above != kNone; }
};

struct FunctionStats {
    NameId name;
    uint64_t calls;
    uint64_t primitive;  // calls made while the function was not running already
    double total;        // recursion counted once
    double self;
    double max;
};

struct CallEdge {
    NameId caller;
    NameId callee;
    uint64_t calls;
    uint64_t primitive;  // calls made while this caller's call of the callee was not running
    double total;        // time of the callee's calls by this caller, recursion counted once
    double self;         // the self time of those calls
};

class CallTree {
public:
    CallTree();

    // Reads the rest of `reader`'s text and merges its activities in.
    void add(TreeReader& reader);

    const std::vector<CallNode>& nodes() const { return nodes_; }
    const CallNode& root() const { return nodes_[0]; }
    std::string_view name(NameId id) const { return names_.name(id); }
    size_t name_count() const { return names_.size(); }

    // kNone when there is no such name or child.
    NameId find_name(std::string_view name) const { return names_.find(name); }
    Index find_child(Index parent, NameId name) const;

    // One entry per name, in the order the names were first met.
    std::vector<FunctionStats> functions() const;
    // One entry per (caller, callee) pair, in the order the pairs were first met.
    std::vector<CallEdge> edges() const;
    // Where a caller may have called a callee that was running already, per (caller, callee)
    // pair of names: how many of the caller's nodes have the callee on their path (the node
    // itself included), and how many of those have no call of the callee by the caller open
    // there. Names never met count none.
    std::vector<std::pair<uint64_t, uint64_t>> recursion_sites(
        const std::vector<std::pair<std::string, std::string>>& pairs) const;

private:
    friend class CallTreeBuilder;
    static uint64_t key(Index parent, NameId name) { return (uint64_t{parent} << 32) | name; }
    Index child(Index parent, NameId name, Index same_above);

    std::vector<CallNode> nodes_;
    FlatIndex children_;  // (parent, name) -> child
    NameTable names_;
};

// Merges the activities of one text as they open and close (CallTree::add reads a text through
// one; another pass over the text can take one among its visitors).
class CallTreeBuilder : public Visitor {
public:
    CallTreeBuilder(CallTree& tree, const NameTable& names) : tree_(tree), names_(names) {}

    void activity_open(const Activity& activity) {
        if (global_.size() <= activity.name) {
            global_.resize(names_.size(), kNone);
        }
        NameId& name = global_[activity.name];
        if (name == kNone) {
            name = tree_.names_.intern(names_.name(activity.name));
            if (nearest_.size() < tree_.names_.size()) {
                nearest_.resize(tree_.names_.size(), kNone);
            }
        }
        const Index parent = path_.empty() ? 0 : path_.back().node;
        const Index index = tree_.child(parent, name, nearest_[name]);
        ++tree_.nodes_[index].calls;
        path_.push_back(Step{index, nearest_[name]});
        nearest_[name] = index;
    }

    void activity_close(const Activity& activity) {
        const Step step = path_.back();
        path_.pop_back();
        CallNode& node = tree_.nodes_[step.node];
        nearest_[node.name] = step.saved;
        const double span = activity.span();
        node.total += span;
        node.self += activity.self;
        node.max = std::max(node.max, span);
        if (path_.empty()) {
            CallNode& root = tree_.nodes_[0];
            root.total += span;
            ++root.calls;
        }
    }

private:
    struct Step {
        Index node;
        Index saved;  // what nearest_ held for the name before
    };
    CallTree& tree_;
    const NameTable& names_;
    std::vector<NameId> global_;  // the reader's name ids to the call tree's
    std::vector<Index> nearest_;  // per name: its nearest node on the path, or kNone
    std::vector<Step> path_;
};

}  // namespace vorel::analysis
