#pragma once
// Relationship spaces, the space two people share: the node vocabulary and the rules by which
// its fields are read; the conversation with its messages, reactions and read markers (also the
// conversation of a group); each person's reach node (hosts and mailbox tokens, presence, what
// the reach rests on); introductions; hosting offers; and the guardian, recovery and held-copy
// nodes. Builders return ops for the caller to write; readers take a held space (and its state)
// and never fail: a node that does not read is left out.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/value.hpp"
#include "space/entry.hpp"
#include "space/state.hpp"

namespace velkaron_space::space {
class Space;
}

namespace velkaron_space::relationship {

using entry::Id32;
using entry::NodeId;
using entry::SpaceOp;
using space::Space;
using state::FieldValue;
using state::Node;
using state::State;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;
using Ops = std::vector<SpaceOp>;

// Node kinds of a relationship space.
namespace kind {
inline constexpr std::uint64_t CONVERSATION = 1;
inline constexpr std::uint64_t MESSAGE = 2;
inline constexpr std::uint64_t REACTION = 3;
inline constexpr std::uint64_t READ = 4;
inline constexpr std::uint64_t INTRODUCTION = 8;
inline constexpr std::uint64_t OFFER = 10;
inline constexpr std::uint64_t GUARDIAN_PERSONA = 12;
inline constexpr std::uint64_t HOST_OFFER = 18;
inline constexpr std::uint64_t HOST_ACCEPTED = 19;
inline constexpr std::uint64_t HOST_ENDED = 20;
inline constexpr std::uint64_t HOST_SERVING = 21;
inline constexpr std::uint64_t RECOVERY = 64;
inline constexpr std::uint64_t CARRIED = 65;
inline constexpr std::uint64_t HELD_COPY = 66;
inline constexpr std::uint64_t GUARDIAN_REQUEST = 67;
inline constexpr std::uint64_t HELD_COPY_FULL = 68;
}  // namespace kind

// ---- the reading rules ----

// Last set value: the last value of the list that is not an unset; the graph is not consulted.
const Value* last_set(std::span<const FieldValue> values);
// As-created value: the first value the node's creating entry wrote; none when that is an unset
// or the creating entry wrote none. Later sets are ignored.
const Value* as_created(const Node& node, std::uint64_t field);
// The same over a held space: when a later set took the creating entry's value out of the
// field's current values, the value the creating entry's create op wrote.
const Value* as_created(const Space& space, const Node& node, std::uint64_t field);
// Author's own value: the last value, not an unset, set by an entry of the space's graph whose
// author is the node's author; when the field's current values hold only the other person's
// sets, the value the creating entry wrote.
const Value* authors_own(const Space& space, const Node& node, std::uint64_t field);
// Visible value: the last value, not an unset, set by an entry of the space's graph.
const Value* visible(const Space& space, std::span<const FieldValue> values);
// The position of the node's creating entry in the space's entry order; none for a node carried
// from a predecessor or created by an entry the graph does not hold.
std::optional<std::uint64_t> position_of(const Space& space, const Node& node);
// Field 6 of the creating entry: its write time in milliseconds.
inline std::optional<std::uint64_t> time_of(const Node& node) {
    return node.created_at;
}

// ---- the conversation ----

// One attachment of a message: {1: file name, 2: content reference, 3: media type}.
struct Attachment {
    std::string name;
    // The media type; empty when the record had none.
    std::string kind;
    Record content;

    Record to_record() const;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// Where a node stands in the conversation order: carried nodes first by carried rank, then the
// nodes of the space by the position of their creating entry, then by name and id.
struct Place {
    std::string name;
    bool in_space = false;
    std::uint64_t rank = 0;
    NodeId id{};

    friend bool operator==(const Place&, const Place&) = default;
    friend std::strong_ordering operator<=>(const Place& a, const Place& b);
};

struct Reaction {
    std::string text;
    NodeId id{};
    Id32 author{};
    friend bool operator==(const Reaction&, const Reaction&) = default;
};

struct Message {
    std::optional<std::uint64_t> time;
    std::string text;
    std::vector<Reaction> reactions;
    std::vector<Attachment> attachments;
    NodeId id{};
    Id32 entry{};
    Id32 author{};
    std::optional<NodeId> reply_to;
    bool edited = false;
    friend bool operator==(const Message&, const Message&) = default;
};

// An add of each identity with role 1, then the conversation node.
Ops genesis_ops(const Id32& first, const Id32& second);
// A message under the conversation: field 2 only with attachments, field 3 only for a reply.
SpaceOp create_with(const NodeId& conversation, std::string_view text,
                    const std::optional<NodeId>& reply_to, std::span<const Attachment> attachments);
SpaceOp create_message(const NodeId& conversation, std::string_view text);
SpaceOp create_reply(const NodeId& conversation, std::string_view text, const NodeId& reply_to);
SpaceOp edit_message(const NodeId& message, std::string_view text);
SpaceOp create_reaction(const NodeId& message, std::string_view text);
SpaceOp create_read_marker(const NodeId& conversation, const NodeId& message);
SpaceOp set_read_marker(const NodeId& marker, const NodeId& message);
// A file node in the space's own folder tree (kinds 5, 6, 7) for each attachment whose content
// reads as a blob reference, mode 0644, in attachment order.
Ops shared_files(std::span<const Attachment> attachments, const NodeId& folder);

// The first kind-1 node of the state's kind index, when it counts: created by the genesis, or
// carried when the space is a successor that starts from a carried state. Deleted or not.
std::optional<NodeId> the_conversation(const Space& space);
// the_conversation, none when that node is deleted.
std::optional<NodeId> conversation(const Space& space);
// The live messages of the conversation that read, in conversation order.
std::vector<Message> messages(const Space& space);
// The one of those messages with that id, without reading the others.
std::optional<Message> message(const Space& space, const NodeId& id);
// Those of the messages that have attachments, as messages gives them, without building the
// others (most messages have none).
std::vector<Message> messages_with_attachments(const Space& space);
std::optional<Place> place_of(const Space& space, const Node& node);
std::optional<Place> message_place(const Space& space, const NodeId& message);
// How many messages of the list (in conversation order) stand before the place.
std::size_t before_place(const Space& space, std::span<const Message> messages,
                         const Place& place);
// The smallest id among the identity's live read markers.
std::optional<NodeId> read_marker(const Space& space, const Id32& identity);
// For each message, whether the identity has read it: every marker it wrote and every current
// value of each counts, with everything in the past of the marker writes.
std::vector<bool> read_by(const Space& space, const Id32& identity,
                          std::span<const Message> messages);

// ---- reach and presence ----

// One reach record: {1: endpoint records, 2: host device key, 3: mailbox token, others kept}.
struct Reach {
    // The host's endpoint records, as read.
    std::vector<Record> endpoints;
    std::array<std::uint8_t, 32> host{};
    std::array<std::uint8_t, 16> token{};
    // The record without fields 1, 2 and 3.
    Record rest;

    // Built from rest (fields 1 to 3 dropped), then 1 = endpoints, 2 = host, 3 = token.
    Record to_record() const;

    friend bool operator==(const Reach&, const Reach&) = default;
};

// Field 1 a list of records, field 2 exactly 32 bytes, field 3 exactly 16 bytes; none otherwise.
std::optional<Reach> read_reach(const Record& record);

// The reach records the entry writes for its own author: every set of field 1 of the author's
// reach node to a list, in op order, each list item that is a reach record. Never fails.
std::vector<Reach> reach_written(const entry::SpaceEntry& entry);

SpaceOp set_reach(const Id32& identity, std::span<const Reach> reach);
// None unsets the presence.
SpaceOp set_presence(const Id32& identity, const std::optional<Id32>& presence);
SpaceOp set_rests_on(const Id32& identity, const Id32& value);
// The older field number of what the reach rests on: read, never written.
std::uint64_t old_no_record_key();
// A leave, then an empty list of hosts.
Ops leave_ops(const Id32& identity);

// The identity's current reach: at most one record per host, from the newest list naming it;
// nothing when any current value clears the list.
std::vector<Reach> reach_of(const Space& space, const Id32& identity);
// Every reach record the space's valid entries wrote for the identity, in the graph's order.
std::vector<Reach> reach_ever(const Space& space, const Id32& identity);
// Field 1 of the reach node has a current value, an unset included.
bool reach_is_set(const State& state, const Id32& identity);
// The 32-byte presence values, ascending, without repeats.
std::vector<Id32> presence_of(const State& state, const Id32& identity);
// The values under the older field number first, then the current one; repeats kept.
std::vector<Id32> rests_on(const State& state, const Id32& identity);
// The entries from which the identity's current naming of hosts runs without a break, in the
// order found. One pass over the graph collects the identity's namings (k of them); each entry
// visited then asks the graph's reachability of up to k namings.
std::vector<Id32> naming_began(const Space& space, const Id32& identity);

// ---- introductions ----

struct Introduction {
    Id32 from{};
    Id32 about{};
    std::string name;
    std::optional<std::string> note;
    std::optional<Record> answer;
    std::optional<Id32> group;
    bool declined = false;
    NodeId id{};
    Id32 author{};
    friend bool operator==(const Introduction&, const Introduction&) = default;
};

// Not author-owned: the other person sets the answer and the decline.
SpaceOp create_introduction(const Id32& from, const Id32& about, std::string_view name,
                            const std::optional<std::string>& note,
                            const std::optional<Record>& answer, const std::optional<Id32>& group);
// Field 5, then field 3 when a name is given.
Ops answer_introduction(const NodeId& introduction, const Record& answer,
                        const std::optional<std::string>& name);
SpaceOp decline_introduction(const NodeId& introduction);
// The creator's own values of fields 1 to 4 and 6; the answer by whoever set it; declined only
// by the other person. In the root's children order.
std::vector<Introduction> introductions(const Space& space);

// ---- hosting offers ----

struct Hosting {
    std::optional<std::uint64_t> offered_at;
    bool accepted = false;
    std::optional<std::uint64_t> accepted_at;
    bool ended = false;
    std::optional<std::uint64_t> ended_at;
    std::optional<Id32> ended_by;
    NodeId offer{};
    Id32 offered_by{};
    // (serving node, grant bytes) in child order.
    std::vector<std::pair<NodeId, Bytes>> servings;
    std::optional<Place> place;
    friend bool operator==(const Hosting&, const Hosting&) = default;
};

// The offer, then one serving per grant hung under it: these ops must open their entry.
Ops create_host_offer(std::span<const Bytes> grants);
SpaceOp create_host_serving(const NodeId& offer, std::span<const std::uint8_t> grant);
SpaceOp set_host_serving(const NodeId& serving, std::span<const std::uint8_t> grant);
SpaceOp create_host_accept(const NodeId& offer);
SpaceOp create_host_end(const NodeId& offer);
// The live offers by position (carried ones first): the host's own servings, the first
// acceptance by another valid member, the first end by anyone.
std::vector<Hosting> hostings(const Space& space);

// ---- guardian, recovery and held-copy nodes ----

struct GuardianPersona {
    std::vector<Bytes> entries;
    Id32 author{};
    Id32 persona{};
    friend bool operator==(const GuardianPersona&, const GuardianPersona&) = default;
};

struct Proposal {
    std::vector<Id32> parents;
    NodeId id{};
    Id32 author{};
    Id32 identity{};
    Id32 policy{};
    friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct Carried {
    Bytes entry;
    Id32 author{};
    Id32 identity{};
    friend bool operator==(const Carried&, const Carried&) = default;
};

SpaceOp create_guardian_persona(const Id32& persona, std::span<const Bytes> entries);
SpaceOp create_guardian_request();
SpaceOp create_proposal(const Id32& identity, std::span<const Id32> parents, const Id32& policy);
SpaceOp create_carried(const Id32& identity, std::span<const std::uint8_t> entry);
SpaceOp create_held(const Id32& space);
SpaceOp create_held_account(const Id32& space);
SpaceOp create_held_full(const Id32& space);

// Every reader takes the values the creating entry wrote. Lists by position put nodes without
// one first and keep the children order among equals.
std::vector<GuardianPersona> guardian_personas(const Space& space);
// The greatest position of the identity's live persona nodes that have one.
std::optional<std::uint64_t> guardian_persona_at(const Space& space, const Id32& identity);
std::vector<std::pair<Id32, std::optional<std::uint64_t>>> guardian_requests(const Space& space);
std::vector<Proposal> proposals(const Space& space);
std::vector<Carried> carried(const Space& space);
// (author, space id) by position.
std::vector<std::pair<Id32, Id32>> held(const Space& space);
// The author's first held-copy node for the space, in children order.
std::optional<NodeId> held_node(const Space& space, const Id32& author, const Id32& space_id);
// The space id of the author's first held-copy node marked as an account, when it reads.
std::optional<Id32> held_account(const Space& space, const Id32& author);
// (author, space id) in children order.
std::vector<std::pair<Id32, Id32>> held_full(const Space& space);

}  // namespace velkaron_space::relationship
