/*
 * Folds the activities of profiles into merged nodes and derives per-function and per-caller
 * figures from those nodes alone. add() takes one profile in pre-order and finds or creates the
 * node for each (merged parent, name id) pair. children_ answers that lookup, while the
 * first_child and next_sibling links keep the order in which children were met. Name ids belong to
 * the tree, not to a profile, so profiles that number their names differently still merge.
 */
#include "analysis/call_tree.hpp"

#include <algorithm>

namespace vorel::analysis {

// Node 0 is the root and must exist before add(), which hangs top-level activities on index 0.
CallTree::CallTree() { nodes_.emplace_back(); }

NameId CallTree::intern(std::string_view name) {
    const auto [it, added] =
        name_ids_.try_emplace(std::string(name), static_cast<NameId>(names_.size()));
    if (added) {
        names_.push_back(&it->first);
    }
    return it->second;
}

NameId CallTree::find_name(std::string_view name) const {
    const auto it = name_ids_.find(std::string(name));
    return it == name_ids_.end() ? kNone : it->second;
}

Index CallTree::find_child(Index parent, NameId name) const {
    if (parent == kNone || name == kNone) {
        return kNone;
    }
    const Index child = children_.find(key(parent, name));
    return child == FlatIndex::kAbsent ? kNone : child;
}

void CallTree::add(const Profile& profile) {
    // Maps the profile's name ids to the tree's, filled on first use, so a name is hashed once per
    // profile and not once per activity.
    std::vector<NameId> global(profile.names().size(), kNone);
    std::vector<Index> merged(profile.size(), kNone);  // merged node of each activity
    std::vector<Index> path;                           // activities enclosing the current one
    std::vector<uint32_t> on_path(names_.size(), 0);   // per name: its activities on the path
    const auto size = static_cast<Index>(profile.size());
    for (Index i = 0; i < size; ++i) {
        if (!profile.is_activity(i)) {
            continue;
        }
        // Leaves the subtrees that end at or before i; what stays on the path encloses i.
        while (!path.empty() && profile.subtree_end(path.back()) <= i) {
            --on_path[global[profile.name(path.back())]];
            path.pop_back();
        }
        NameId& name = global[profile.name(i)];
        if (name == kNone) {
            name = intern(profile.name_text(i));
            on_path.resize(names_.size(), 0);
        }
        const Index up = profile.activity_parent(i);
        // Pre-order puts a parent before its children, so merged[up] is already set.
        const Index parent = up == kNone ? 0 : merged[up];
        const auto [index, added] =
            children_.try_emplace(key(parent, name), static_cast<Index>(nodes_.size()));
        if (added) {
            CallNode node;
            node.name = name;
            node.parent = parent;
            node.recursive = on_path[name] > 0;
            // This reference must not be used after the push_back below, which may move the nodes.
            CallNode& above = nodes_[parent];
            if (above.last_child == kNone) {
                above.first_child = index;
            } else {
                nodes_[above.last_child].next_sibling = index;
            }
            above.last_child = index;
            nodes_.push_back(node);
        }
        CallNode& node = nodes_[index];
        const double span = profile.span(i);
        ++node.calls;
        node.total += span;
        node.self += profile.self_time(i);
        node.max = std::max(node.max, span);
        if (up == kNone) {
            nodes_[0].total += span;
            ++nodes_[0].calls;
        }
        merged[i] = index;
        path.push_back(i);
        ++on_path[name];
    }
}

std::vector<FunctionStats> CallTree::functions() const {
    std::vector<FunctionStats> stats(names_.size());
    for (NameId id = 0; id < stats.size(); ++id) {
        stats[id] = FunctionStats{id, 0, 0.0, 0.0, 0.0};
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
        const CallNode& node = nodes_[i];
        FunctionStats& entry = stats[node.name];
        entry.calls += node.calls;
        entry.self += node.self;
        entry.max = std::max(entry.max, node.max);
        // With f > g > f and totals 10, 6 and 4, the inner 4 already lies within the 10, so f gets
        // 10.
        if (!node.recursive) {
            entry.total += node.total;
        }
    }
    return stats;
}

std::vector<CallEdge> CallTree::edges() const {
    std::vector<CallEdge> edges;
    FlatIndex index;  // (caller, callee) -> entry
    for (size_t i = 1; i < nodes_.size(); ++i) {
        const CallNode& node = nodes_[i];
        if (node.parent == 0) {
            continue;
        }
        const NameId caller = nodes_[node.parent].name;
        const auto [entry, added] =
            index.try_emplace(key(caller, node.name), static_cast<uint32_t>(edges.size()));
        if (added) {
            edges.push_back(CallEdge{caller, node.name, 0, 0.0});
        }
        edges[entry].calls += node.calls;
        // No node is skipped for recursion here: f > f > f with totals 10, 6 and 3 gives the pair
        // (f, f) 9.
        edges[entry].total += node.total;
    }
    return edges;
}

}  // namespace vorel::analysis
