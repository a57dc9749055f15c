/*
 * Grows a tree of call paths in one vector and answers questions per name and per caller/callee
 * pair from it. A builder streams each text in and asks child() for the node of every activity
 * that opens; child() finds it or appends it, settling its recursion marks once, at creation.
 * Nodes refer to each other by index, so the vector may move as it grows. Node 0 is the root,
 * which has no name, so the flat scans in functions() and edges() start at 1 and rely on the
 * stored marks, while recursion_sites() walks the tree and counts what is open on the path.
 */
#include "analysis/call_tree.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorel::analysis {

CallTree::CallTree() { nodes_.emplace_back(); }

Index CallTree::find_child(Index parent, NameId name) const {
    // Lets the result of a failed find_name or find_child be passed straight in.
    if (parent == kNone || name == kNone) {
        return kNone;
    }
    const Index child = children_.find(key(parent, name));
    return child == FlatIndex::kAbsent ? kNone : child;
}

Index CallTree::child(Index parent, NameId name, Index same_above) {
    if (nodes_[parent].looked_up == name) {
        return nodes_[parent].found;
    }
    // Checked before the insertion, so a throw leaves the index without an entry for a node that
    // was never made; it also keeps every index below kNone.
    if (nodes_.size() >= kNone - 1) {
        throw std::length_error("too many distinct call paths");
    }
    // The index stored is the place the new node will take, so nothing else may be appended before
    // the push_back below.
    const auto [index, added] =
        children_.try_emplace(key(parent, name), static_cast<Index>(nodes_.size()));
    nodes_[parent].looked_up = name;
    nodes_[parent].found = index;
    if (!added) {
        return index;
    }
    CallNode node;
    node.name = name;
    node.parent = parent;
    node.same_above = same_above;
    // The pair (caller, callee) is already on the path when one of the callee's nodes above
    // was called by the same caller.
    const NameId caller = nodes_[parent].name;
    // For a > b > a > b, the lower b has the upper b as same_above, and both have a caller named
    // a, so the lower one is marked.
    for (Index above = same_above; above != kNone; above = nodes_[above].same_above) {
        if (nodes_[nodes_[above].parent].name == caller) {
            node.pair_recursive = true;
            break;
        }
    }
    // This reference is good only until the push_back, which may move the nodes.
    CallNode& up = nodes_[parent];
    if (up.last_child == kNone) {
        up.first_child = index;
    } else {
        nodes_[up.last_child].next_sibling = index;
    }
    up.last_child = index;
    nodes_.push_back(node);
    return index;
}

void CallTree::add(TreeReader& reader) {
    // Each text gets its own builder, since name ids differ between readers and the open path
    // starts empty.
    CallTreeBuilder builder(*this, reader.names());
    reader.run(builder);
}

std::vector<FunctionStats> CallTree::functions() const {
    std::vector<FunctionStats> stats(names_.size());
    for (NameId id = 0; id < stats.size(); ++id) {
        stats[id] = FunctionStats{id, 0, 0, 0.0, 0.0, 0.0};
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
        const CallNode& node = nodes_[i];
        FunctionStats& entry = stats[node.name];
        entry.calls += node.calls;
        entry.self += node.self;
        entry.max = std::max(entry.max, node.max);
        // With f (total 10) calling f (total 4), calls is 2 but primitive 1 and total 10, as the
        // outer span already holds the inner.
        if (!node.recursive()) {
            entry.primitive += node.calls;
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
        // A top-level node has no caller, so it belongs to no edge.
        if (node.parent == 0) {
            continue;
        }
        const NameId caller = nodes_[node.parent].name;
        const auto [entry, added] =
            index.try_emplace(key(caller, node.name), static_cast<uint32_t>(edges.size()));
        if (added) {
            edges.push_back(CallEdge{caller, node.name, 0, 0, 0.0, 0.0});
        }
        CallEdge& edge = edges[entry];
        edge.calls += node.calls;
        edge.self += node.self;
        if (!node.pair_recursive) {
            edge.primitive += node.calls;
            edge.total += node.total;
        }
    }
    return edges;
}

std::vector<std::pair<uint64_t, uint64_t>> CallTree::recursion_sites(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::vector<std::pair<uint64_t, uint64_t>> sites(pairs.size(), {0, 0});
    // Per name: the pairs it is the caller of; per pair met: how many of its calls are open.
    std::unordered_map<NameId, std::vector<uint32_t>> by_caller;
    std::vector<NameId> callees(pairs.size(), kNone);
    FlatIndex pair_index;  // (caller, callee) -> its first entry in `pairs`
    std::vector<uint32_t> same_pair(pairs.size());
    for (uint32_t i = 0; i < pairs.size(); ++i) {
        const NameId caller = find_name(pairs[i].first);
        const NameId callee = find_name(pairs[i].second);
        same_pair[i] = i;
        if (caller == kNone || callee == kNone) {
            continue;
        }
        callees[i] = callee;
        by_caller[caller].push_back(i);
        const auto [first, added] = pair_index.try_emplace(key(caller, callee), i);
        // A repeated pair shares the open count of its first entry, yet stays listed under its
        // caller, so each copy gets its own result.
        same_pair[i] = added ? i : first;
    }
    if (by_caller.empty()) {
        return sites;
    }
    std::vector<uint32_t> open_names(names_.size(), 0);  // nodes of each name on the path
    std::vector<uint32_t> open_pairs(pairs.size(), 0);   // per first entry of a pair
    // Depth first, without recursion: a node is entered, then its children, then left.
    std::vector<std::pair<Index, bool>> stack;
    for (Index child = root().first_child; child != kNone; child = nodes_[child].next_sibling) {
        stack.emplace_back(child, false);
    }
    while (!stack.empty()) {
        const auto [index, leaving] = stack.back();
        stack.pop_back();
        const CallNode& node = nodes_[index];
        const NameId caller = node.parent == 0 ? kNone : nodes_[node.parent].name;
        const uint32_t pair =
            caller == kNone ? FlatIndex::kAbsent : pair_index.find(key(caller, node.name));
        if (leaving) {
            --open_names[node.name];
            if (pair != FlatIndex::kAbsent) {
                --open_pairs[pair];
            }
            continue;
        }
        // Counted before the test below, so that a node counts as its own callee: for the pair (f,
        // f) and the path f > f, the result is {2, 1}, since only the outer f has no such call
        // open.
        ++open_names[node.name];
        if (pair != FlatIndex::kAbsent) {
            ++open_pairs[pair];
        }
        const auto found = by_caller.find(node.name);
        if (found != by_caller.end()) {
            for (const uint32_t i : found->second) {
                if (open_names[callees[i]] > 0) {
                    ++sites[i].first;
                    sites[i].second += open_pairs[same_pair[i]] == 0;
                }
            }
        }
        // Pushed beneath the children, so it is popped, and the counts undone, only after the
        // whole subtree. Siblings come off in reverse order, which does not affect the sums.
        stack.emplace_back(index, true);
        for (Index child = node.first_child; child != kNone; child = nodes_[child].next_sibling) {
            stack.emplace_back(child, false);
        }
    }
    return sites;
}

}  // namespace vorel::analysis
