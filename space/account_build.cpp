// The account builders: one op per new node or changed field.

#include "space/account.hpp"
#include "space/account_fields.hpp"

namespace velkaron_space::account {

using detail::flag;
using entry::NodeKind;
using velkaron_encoding::value::List;

namespace {

// The create functions in this file all end here, so the way a kind number becomes a NodeKind is
// settled in one place.
SpaceOp make(std::uint64_t kind, const NodeId& parent, std::string_view name, Record fields) {
    return SpaceOp::create(NodeKind::uint(kind), parent, name, std::move(fields));
}

// Treats an absent text and one that trimmed reduces to nothing alike, so that builders leave the
// field out in both cases.
bool blank(std::optional<std::string_view> text) {
    return !text || !trimmed(*text);
}

}  // namespace

// The node name is the fixed word; the person's name sits in field 1. Nothing here prevents a
// second self node, and self_node settles that by taking the smallest id.
SpaceOp create_self(std::string_view name) {
    return make(kind::SELF, state::ROOT, "self", Record().with(1, name));
}

// The value is the integer 1 because is_restore_point compares field 2 with exactly that.
SpaceOp create_setting(std::string_view key) {
    return make(kind::SETTING, state::ROOT, "setting",
                Record().with(1, key).with(2, std::uint64_t{1}));
}

SpaceOp create_host(std::span<const std::uint8_t> grant) {
    return make(kind::HOST, state::ROOT, "host", Record().with(1, grant));
}

// Field 3 stays unset here; it is what tells a declined space apart.
SpaceOp create_space(const Id32& space, std::string_view label) {
    return make(kind::SPACE, state::ROOT, label, Record().with(1, space).with(2, label));
}

// Differs from create_space only in field 3, which read_space reads as declined.
SpaceOp create_declined(const Id32& space, std::string_view label) {
    return make(kind::SPACE, state::ROOT, label,
                Record().with(1, space).with(2, label).with(3, flag(true)));
}

// Both flags are written even when false, as 0. Fields 5 and 6, the second own-host flag and the
// endpoints, stay unset until own_host_ops writes them.
SpaceOp create_device(const Id32& key, std::string_view name, bool always_on, bool own_host) {
    return make(kind::DEVICE, state::ROOT, short_key(key),
                Record().with(1, key).with(2, name).with(3, flag(always_on)).with(4, flag(own_host)));
}

// The node is named after the second id, not the first. Field 4 is written only if third is given,
// and read_persona accepts a node without it.
SpaceOp create_persona(std::string_view name, const Id32& first, const Id32& second,
                       const std::optional<Id32>& third) {
    return make(kind::PERSONA, state::ROOT, short_key(second),
                Record().with(1, name).with(2, first).with(3, second).with_opt(4, third));
}

// Each pair becomes a record with the identity in field 1 and the salt in field 2, the layout
// read_guardians expects. An empty span still writes a list, with no items.
SpaceOp create_guardians(const Id32& policy_entry, std::span<const GuardianPair> pairs) {
    List list;
    list.reserve(pairs.size());
    for (const GuardianPair& p : pairs) list.emplace_back(Record().with(1, p.identity).with(2, p.salt));
    return make(kind::GUARDIANS, state::ROOT, "",
                Record().with(1, policy_entry).with(2, Value(std::move(list))));
}

// The mode is stored as given. Callers must pass 0 to 3, and days along with the days mode, since
// read_placement yields nothing for other combinations.
SpaceOp create_placement_keeping(const NodeId& parent, const Id32& device, std::uint8_t mode,
                                 std::optional<std::uint64_t> days,
                                 std::optional<std::string_view> folder, bool light) {
    Record fields = Record().with(1, device).with(2, std::uint64_t{mode});
    // An absent folder or day count leaves its field out instead of storing an empty value.
    if (folder) fields.insert(3, *folder);
    fields.insert(4, flag(light));
    if (days) fields.insert(5, detail::clamped(*days));
    return make(kind::PLACEMENT, parent, short_key(device), std::move(fields));
}

// Passes no day count, so a placement in the days mode has to go through create_placement_keeping.
SpaceOp create_placement(const NodeId& parent, const Id32& device, std::uint8_t mode,
                         std::optional<std::string_view> folder, bool light) {
    return create_placement_keeping(parent, device, mode, std::nullopt, folder, light);
}

// For a placement whose parent is created in the same entry and has no id yet: index is the
// position of the creating op, and state::ROOT only fills the parameter until with_parent replaces
// it.
SpaceOp create_placement_under(std::uint32_t index, const Id32& device, std::uint8_t mode,
                               std::optional<std::uint64_t> days, bool light) {
    return SpaceOp::with_parent(
        create_placement_keeping(state::ROOT, device, mode, days, std::nullopt, light), index);
}

SpaceOp create_invitation(const Record& invitation, bool trusted, bool introductions) {
    return create_invitation_met(invitation, trusted, introductions, std::nullopt, std::nullopt);
}

// Field 2 is left for cancel_invitation. The text in field 3 is stored untrimmed, as
// read_invitation trims it when reading.
SpaceOp create_invitation_met(const Record& invitation, bool trusted, bool introductions,
                              const std::optional<Met>& met,
                              std::optional<std::string_view> meant_for) {
    Record fields = Record().with(1, invitation);
    if (!blank(meant_for)) fields.insert(3, *meant_for);
    fields.insert(6, flag(introductions));
    fields.insert(7, flag(trusted));
    if (met) fields.insert(10, met->to_record());
    return make(kind::INVITATION, state::ROOT, "invitation", std::move(fields));
}

// read_invitation counts these children, so two ops for the same identity count as two uses.
SpaceOp create_invitation_use(const NodeId& invitation, const Id32& identity) {
    return make(kind::INVITATION_USE, invitation, short_key(identity), Record().with(1, identity));
}

// The common builder behind the other contact functions. The name is stored even when blank;
// read_contact then falls back to the suggested name in field 12 and after that to the short key.
SpaceOp create_contact_for(const Id32& identity, std::string_view name,
                           std::optional<std::string_view> suggested_name,
                           const Id32& relationship, bool trusted, bool introductions,
                           const std::optional<Met>& met, const std::optional<Id32>& marker) {
    Record fields = Record()
                        .with(1, identity)
                        .with(2, name)
                        .with(3, relationship)
                        .with(6, flag(introductions))
                        .with(7, flag(trusted));
    if (met) fields.insert(10, met->to_record());
    if (!blank(suggested_name)) fields.insert(12, *suggested_name);
    // A contact with a marker is passed over by contact_change, so it is neither changed nor
    // folded there.
    if (marker) fields.insert(13, *marker);
    return make(kind::CONTACT, state::ROOT, short_key(identity), std::move(fields));
}

SpaceOp create_contact(const Id32& identity, std::string_view name, const Id32& relationship,
                       bool trusted, bool introductions) {
    return create_contact_for(identity, name, std::nullopt, relationship, trusted, introductions,
                              std::nullopt, std::nullopt);
}

SpaceOp create_contact_met(const Id32& identity, std::string_view name, const Id32& relationship,
                           bool trusted, bool introductions, const Met& met) {
    return create_contact_for(identity, name, std::nullopt, relationship, trusted, introductions,
                              met, std::nullopt);
}

SpaceOp create_contact_suggesting(const Id32& identity, std::string_view name,
                                  std::string_view suggested_name, const Id32& relationship,
                                  bool trusted, bool introductions, const Met& met) {
    return create_contact_for(identity, name, suggested_name, relationship, trusted,
                              introductions, met, std::nullopt);
}

// Sets a field rather than deleting the node, so invitations still lists it, with its uses and
// with cancelled set.
SpaceOp cancel_invitation(const NodeId& invitation) {
    return SpaceOp::set(invitation, 2, flag(true));
}

// Stores the number as it is, not forced to 0 or 1; a bool argument converts to one of the two.
SpaceOp set_field(const NodeId& node, std::uint64_t field, std::uint8_t flag_value) {
    return SpaceOp::set(node, field, Value(std::uint64_t{flag_value}));
}

}  // namespace velkaron_space::account
