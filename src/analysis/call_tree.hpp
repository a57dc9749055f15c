// CallTree: the merged call tree of one or more profiles. Activities reached by the same path of
// names (main > parse > read) become one node that sums their calls and times, so a call tree of
// millions of activities shrinks to the few thousand distinct paths a profile user reads.
// Adding the profiles of several trees merges them (their top-level paths join at the root).
//
// Everything per function follows from the merged nodes: calls and self time add up over the
// nodes of a name; total time adds up only over nodes that have no ancestor of the same name,
// so recursion is counted once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/flat_index.hpp"
#include "analysis/profile.hpp"

namespace vorel::analysis {

struct CallNode {
    NameId name = kNone;  // kNone for the root
    Index parent = kNone;
    Index first_child = kNone;
    Index next_sibling = kNone;
    Index last_child = kNone;
    bool recursive = false;  // an ancestor has the same name
    uint64_t calls = 0;
    double total = 0.0;  // sum of the activities' spans
    double self = 0.0;   // sum of their self times
    double max = 0.0;    // longest single activity
};

struct FunctionStats {
    NameId name;
    uint64_t calls;
    double total;  // recursion counted once
    double self;
    double max;
};

struct CallEdge {
    NameId caller;
    NameId callee;
    uint64_t calls;
    double total;  // time of the callee's activities under this caller
};

class CallTree {
public:
    CallTree();

    void add(const Profile& profile);

    const std::vector<CallNode>& nodes() const { return nodes_; }
    const CallNode& root() const { return nodes_[0]; }
    const std::string& name(NameId id) const { return *names_[id]; }
    size_t name_count() const { return names_.size(); }

    // kNone when there is no such name or child.
    NameId find_name(std::string_view name) const;
    Index find_child(Index parent, NameId name) const;

    // One entry per name, in the order the names were first met.
    std::vector<FunctionStats> functions() const;
    // One entry per (caller, callee) pair, in the order the pairs were first met.
    std::vector<CallEdge> edges() const;

private:
    static uint64_t key(Index parent, NameId name) { return (uint64_t{parent} << 32) | name; }
    NameId intern(std::string_view name);

    std::vector<CallNode> nodes_;
    FlatIndex children_;  // (parent, name) -> child
    std::unordered_map<std::string, NameId> name_ids_;
    std::vector<const std::string*> names_;  // the keys of name_ids_, which do not move
};

}  // namespace vorel::analysis
