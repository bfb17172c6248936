#pragma once
// The account space: the node tree in which a person's devices agree on who the person is,
// which devices, contacts, hosts, spaces, guardians and settings they have. Readers turn its
// nodes into records and never fail (a node that does not read is left out); builders return
// the ops that the caller writes as one entry of the account space.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/value.hpp"
#include "space/entry.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace velkaron_space::account {

using entry::Id32;
using entry::NodeId;
using entry::SpaceOp;
using state::FieldValue;
using state::Node;
using state::State;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;
using Ops = std::vector<SpaceOp>;

// Node kinds of the account tree.
namespace kind {
inline constexpr std::uint64_t CONTACT = 1;
inline constexpr std::uint64_t SPACE = 2;
inline constexpr std::uint64_t HOST = 3;
inline constexpr std::uint64_t DEVICE = 4;
inline constexpr std::uint64_t SECRET = 5;
inline constexpr std::uint64_t SETTING = 6;
inline constexpr std::uint64_t PLACEMENT = 7;
inline constexpr std::uint64_t INVITATION = 10;
inline constexpr std::uint64_t INVITATION_USE = 11;
inline constexpr std::uint64_t SELF = 13;
inline constexpr std::uint64_t NOT_THIS_HOST = 14;
inline constexpr std::uint64_t PERSONA = 16;
inline constexpr std::uint64_t GUARDIANS = 17;
}  // namespace kind

// ---- reading a field ----

// Last set value: the last value of the list that is not an unset; null when there is none.
const Value* last_set(std::span<const FieldValue> values);
// Only value: the one value of a list of exactly one that is not an unset.
const Value* only_value(std::span<const FieldValue> values);
// All ones: a non-empty list whose every value is the integer 1.
bool all_ones(std::span<const FieldValue> values);
// Any one: some value is the integer 1.
bool any_one(std::span<const FieldValue> values);
// Not denied: no value that is set is other than the integer 1.
bool not_denied(std::span<const FieldValue> values);
// The text without Unicode white space at either end; none when nothing is left.
std::optional<std::string> trimmed(std::string_view text);
// The first 4 bytes as 8 lower-case hexadecimal digits.
std::string short_key(std::span<const std::uint8_t, 32> value);
// "restore point " and the 64 lower-case hexadecimal digits of the key.
std::string restore_point_setting(const Id32& device_key);

// ---- records ----

// How the person met someone: {1: how, 2: by, 3: group, 4: via}.
struct Met {
    std::uint64_t how = 0;
    std::optional<Id32> by;
    std::optional<Id32> group;
    std::optional<std::string> via;

    // Field 1 must be an integer of 0 or more; 2 and 3 count only at 32 bytes, 4 only as text.
    static std::optional<Met> from_record(const Record& record);
    Record to_record() const;

    friend bool operator==(const Met&, const Met&) = default;
};

struct ContactRecord {
    std::optional<Record> picture;
    std::string display_name;
    std::string category;
    std::optional<std::string> suggested_name;
    std::optional<Met> met;
    NodeId node{};
    Id32 identity{};
    Id32 relationship{};
    bool trusted = false;
    bool introductions = false;
    // Field 2 gave the display name.
    bool named = false;
    bool refused = false;
    bool account_given = false;
    std::optional<Id32> marker;

    friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// How a device holds a space: whole with old versions kept 0 days, on demand, whole kept
// forever, or whole kept for `days`.
struct Mode {
    enum class How : std::uint8_t { whole = 0, on_demand = 1, forever = 2, days = 3 };
    How how = How::whole;
    std::uint64_t days = 0;

    friend bool operator==(const Mode&, const Mode&) = default;
};

struct PlacementRecord {
    Mode mode;
    std::optional<std::string> folder;
    NodeId node{};
    Id32 device{};
    bool light = false;

    friend bool operator==(const PlacementRecord&, const PlacementRecord&) = default;
};

struct SpaceRecord {
    std::string label;
    std::vector<PlacementRecord> placements;
    NodeId node{};
    Id32 space{};
    bool declined = false;
    std::optional<Id32> followed_from;

    friend bool operator==(const SpaceRecord&, const SpaceRecord&) = default;
};

struct DeviceRecord {
    std::string name;
    std::vector<Record> endpoints;
    NodeId node{};
    Id32 key{};
    bool always_on = false;
    bool own_host = false;
    bool own_host_second = false;

    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct HostRecord {
    Bytes grant;
    NodeId node{};

    friend bool operator==(const HostRecord&, const HostRecord&) = default;
};

struct InvitationRecord {
    std::optional<std::string> meant_for;
    std::optional<Met> met;
    NodeId node{};
    Id32 made_by_entry{};
    Record invitation;
    std::uint64_t uses = 0;
    bool trusted = true;
    bool introductions = true;
    bool cancelled = false;

    friend bool operator==(const InvitationRecord&, const InvitationRecord&) = default;
};

struct PersonaRecord {
    std::string name;
    Id32 first{};   // field 2
    Id32 second{};  // field 3
    std::optional<Id32> third;  // field 4
    bool flag = false;          // field 5
    NodeId node{};

    friend bool operator==(const PersonaRecord&, const PersonaRecord&) = default;
};

struct GuardianPair {
    Id32 identity{};
    Id32 salt{};
    friend bool operator==(const GuardianPair&, const GuardianPair&) = default;
};

struct GuardiansRecord {
    // The node's time.
    std::optional<std::uint64_t> time;
    std::vector<GuardianPair> pairs;
    NodeId node{};
    Id32 policy_entry{};

    friend bool operator==(const GuardiansRecord&, const GuardiansRecord&) = default;
};

struct Setting {
    std::string key;
    Value value;
    friend bool operator==(const Setting&, const Setting&) = default;
};

struct SettingMade {
    Value value;
    std::string key;
    // The node's time.
    std::optional<std::uint64_t> time;
    friend bool operator==(const SettingMade&, const SettingMade&) = default;
};

struct SelfNode {
    NodeId node{};
    std::string name;
    friend bool operator==(const SelfNode&, const SelfNode&) = default;
};

// The answers of a succession chain about hosts.
struct HostsNo {
    // The space records of the first space asked about, ascending.
    std::vector<NodeId> own_records;
    // The space records of the other spaces asked about, ascending.
    std::vector<NodeId> earlier_records;
    // (not-this-host node, host) in the order found.
    std::vector<std::pair<NodeId, Id32>> not_this_list;
    bool said_no = false;

    bool not_this(const Id32& host) const;

    friend bool operator==(const HostsNo&, const HostsNo&) = default;
};

// ---- node readers (live children of the root, in the state's children order) ----

std::vector<ContactRecord> contacts(const State& state);
std::vector<SpaceRecord> spaces(const State& state);
std::vector<HostRecord> hosts(const State& state);
// Sorted by device key (stable).
std::vector<DeviceRecord> devices(const State& state);
std::vector<Setting> settings(const State& state);
std::vector<SettingMade> settings_made(const State& state);
std::vector<PersonaRecord> personas(const State& state);
std::vector<GuardiansRecord> guardians_named(const State& state);
std::vector<InvitationRecord> invitations(const State& state);
// The live self node with the smallest id, its name trimmed (empty when absent).
std::optional<SelfNode> self_node(const State& state);

// ---- queries ----

// The last set value of one field of one node, of any type.
std::optional<Value> last(const Node& node, std::uint64_t field);
std::vector<const ContactRecord*> nodes_of(std::span<const ContactRecord> contacts,
                                           const Id32& identity);
bool refused(std::span<const ContactRecord> contacts, const Id32& identity);
// Some record of the identity, all of them trusted and none refused.
bool connects(std::span<const ContactRecord> contacts, const Id32& identity);
std::optional<std::string> device_name(const State& state, const Id32& key);
bool is_restore_point(const State& state, const Id32& key);
// The space and its predecessors, at most 64 ids.
std::vector<Id32> succeeded_chain(const State& state, const Id32& space);
// The spaces whose records name the space as followed from, ascending, without repeats.
std::vector<Id32> followed_from(const State& state, const Id32& space);
std::vector<NodeId> read_up_to(const State& state, const Id32& space);
HostsNo hosts_no_in(const State& state, std::span<const Id32> spaces);
HostsNo hosts_no(const State& state, const Id32& space);

// ---- builders ----

SpaceOp create_self(std::string_view name);
SpaceOp create_setting(std::string_view key);
SpaceOp create_host(std::span<const std::uint8_t> grant);
SpaceOp create_space(const Id32& space, std::string_view label);
SpaceOp create_declined(const Id32& space, std::string_view label);
SpaceOp create_device(const Id32& key, std::string_view name, bool always_on, bool own_host);
SpaceOp create_persona(std::string_view name, const Id32& first, const Id32& second,
                       const std::optional<Id32>& third);
SpaceOp create_guardians(const Id32& policy_entry, std::span<const GuardianPair> pairs);
SpaceOp create_placement_keeping(const NodeId& parent, const Id32& device, std::uint8_t mode,
                                 std::optional<std::uint64_t> days,
                                 std::optional<std::string_view> folder, bool light);
SpaceOp create_placement(const NodeId& parent, const Id32& device, std::uint8_t mode,
                         std::optional<std::string_view> folder, bool light);
// Hangs under the space record that op `index` of the same entry creates.
SpaceOp create_placement_under(std::uint32_t index, const Id32& device, std::uint8_t mode,
                               std::optional<std::uint64_t> days, bool light);
SpaceOp create_invitation(const Record& invitation, bool trusted, bool introductions);
SpaceOp create_invitation_met(const Record& invitation, bool trusted, bool introductions,
                              const std::optional<Met>& met,
                              std::optional<std::string_view> meant_for);
SpaceOp create_invitation_use(const NodeId& invitation, const Id32& identity);
SpaceOp create_contact_for(const Id32& identity, std::string_view name,
                           std::optional<std::string_view> suggested_name,
                           const Id32& relationship, bool trusted, bool introductions,
                           const std::optional<Met>& met, const std::optional<Id32>& marker);
SpaceOp create_contact(const Id32& identity, std::string_view name, const Id32& relationship,
                       bool trusted, bool introductions);
SpaceOp create_contact_met(const Id32& identity, std::string_view name, const Id32& relationship,
                           bool trusted, bool introductions, const Met& met);
SpaceOp create_contact_suggesting(const Id32& identity, std::string_view name,
                                  std::string_view suggested_name, const Id32& relationship,
                                  bool trusted, bool introductions, const Met& met);
SpaceOp cancel_invitation(const NodeId& invitation);
SpaceOp set_field(const NodeId& node, std::uint64_t field, std::uint8_t flag);

// ---- decisions ----

// One change of a contact field; no value asks for an unset.
struct Change {
    std::uint64_t field = 0;
    std::optional<Value> value;
};

// The ops that apply the changes to the contact's nodes, folding duplicate nodes of the same
// relationship space into the one with the smallest id first. Empty when the identity has no
// contact node to change.
Ops contact_change(const space::Space& space, const Id32& identity,
                   std::span<const Change> changes);

// Space answers, each a list of ops for one entry (empty: nothing to change).
Ops say_no_ops(const State& state, const Id32& space, std::string_view label);
Ops yes_ops(const State& state, std::span<const Id32> spaces, std::span<const Id32> hosts);
// The spaces are the chain as the caller has it, the space first; an empty list gives none.
Ops not_this_host_ops(const State& state, std::span<const Id32> spaces, std::string_view label,
                      const Id32& host);
Ops read_up_to_ops(const State& state, const Id32& space, std::string_view label,
                   const NodeId& mark);
Ops successor_ops(const State& state, const Id32& old_space, const Id32& new_space,
                  std::string_view label);

// Brings the device's own-host fields and its restore-point setting in line with the wish.
Ops own_host_ops(const State& state, const Id32& device_key, bool own_host, bool second_flag,
                 std::span<const Record> endpoints, bool restore_point);

}  // namespace velkaron_space::account
