#pragma once
// Group spaces: the group's settings on its conversation node, one member node per person
// saying how the group shows them, and the offers of a space written into a relationship
// space. Who belongs, with which role, comes from the judged add rows; a field shows only the
// values set by entries of the space's own graph. Builders return ops for the caller to write;
// readers never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "space/entry.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace velkaron_space::group {

using entry::Id32;
using entry::NodeId;
using entry::NodeKind;
using entry::SpaceOp;
using space::Ops;
using space::Space;
using state::Node;
using state::State;

// Node kinds of a group space (the offer lives in a relationship space).
namespace kind {
inline constexpr std::uint64_t CONVERSATION = 1;
inline constexpr std::uint64_t OFFER = 10;
inline constexpr std::uint64_t MEMBER = 11;
}  // namespace kind

struct Member {
    std::optional<std::string> name;
    Id32 identity{};
    std::uint64_t role = 0;
    bool left = false;
    bool introduce = true;
    std::optional<NodeId> node;
    friend bool operator==(const Member&, const Member&) = default;
};

struct Offer {
    std::string name;
    NodeId node{};
    Id32 space{};
    Id32 from{};
    friend bool operator==(const Offer&, const Offer&) = default;
};

// ---- builders ----

// The creator added as owner, then the conversation node named for the group; field 3 = 1 only
// for a group made for one call.
Ops genesis_ops_for(const Id32& creator, std::string_view name, bool for_call);
Ops genesis_ops(const Id32& creator, std::string_view name);
// Field 3 = 0 is written only when the person may not introduce others.
SpaceOp create_member(const Id32& identity, std::string_view name, bool introduce);
SpaceOp set_member_name(const NodeId& member, std::string_view name);
SpaceOp set_member_introduce(const NodeId& member, bool introduce);
SpaceOp set_introductions(const NodeId& conversation, bool allowed);
// The group stays after its call.
SpaceOp keep_group(const NodeId& conversation);
SpaceOp create_offer(const Id32& space, std::string_view name, std::uint64_t number);
// A numbered kind gives an integer field 3, a named kind its 32 bytes.
SpaceOp create_offer_of(const Id32& space, std::string_view name, const NodeKind& space_kind);

// ---- readers ----

std::string name(const Space& space);
bool introductions(const Space& space);
// Only while field 3 holds the one value 1 that the genesis wrote.
bool for_call(const Space& space);
// Every kind-11 node, deleted ones included, by id.
std::vector<const Node*> member_nodes(const State& state);
// One row per judged member, in the order of its first row, with its highest role and the
// member node of smallest id that names it.
std::vector<Member> members(const Space& space);
// People a member node still names who are no longer judged members.
std::vector<Member> taken_out(const Space& space);
std::optional<std::uint64_t> role_of(const Space& space, const Id32& identity);
bool joined(const Space& space, const Id32& identity);
// The live offers in the root's children order.
std::vector<Offer> offers(const State& state);

// The sets that make a group's carried values visible again in its successor: the for-call
// flag, then the conversation's name and introductions, then each member node's fields 1 to 3,
// for the nodes and fields the successor's initial state holds.
Ops reassert_ops(const Space& predecessor, const State& initial);

}  // namespace velkaron_space::group
