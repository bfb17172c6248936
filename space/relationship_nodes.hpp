#pragma once
// Helpers shared by the relationship and group readers and builders (library-internal).

#include <cstdint>
#include <string_view>
#include <vector>

#include "space/relationship.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::relationship::detail {

using value_read::bytes_n;
using value_read::is_int;
using value_read::text_of;

// The live children of the parent of one numbered kind, in the state's children order.
std::vector<const Node*> live_children(const State& state, const NodeId& parent,
                                       std::uint64_t kind);
// Sorts by node position, nodes without one first, keeping the order of equals.
void by_position(const Space& space, std::vector<const Node*>& nodes);
// The last value, not an unset, set by an entry of the graph whose author is not the node's.
const Value* others_value(const Space& space, const Node& node, std::uint64_t field);
// A create whose fields also mark the node as its author's own (field 15 = 1).
SpaceOp create_owned(std::uint64_t kind, const NodeId& parent, std::string_view name,
                     Record fields);

}  // namespace velkaron_space::relationship::detail
