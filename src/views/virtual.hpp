// Virtual nodes (infinite bounds, grouping only) and the consolidation of their chains.
#pragma once

#include "core/node.hpp"

namespace vorel {

// Whether (start, end) is one of (+inf, +inf), (-inf, +inf), (+inf, -inf); the name plays no part.
bool is_virtual_node(const Node& node);
// Descends a chain of single virtual children and widens the node reached to its children's
// bounds; returns that node.
Node& consolidate(Node& node);

}  // namespace vorel
