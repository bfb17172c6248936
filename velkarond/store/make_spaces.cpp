// Bringing new shared spaces into being: relationship, group and
// application spaces, checking a relationship another device made, and
// adding members.

#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace group = velkaron_space::group;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOpBody;

namespace {

const Error no_identity("this device has no identity yet");
const Error no_key("no encryption key");
const Error not_between("that is not a space between the two of you");

}  // namespace

// The common last step for new spaces. It creates the genesis, then hands the encoded bytes to
// ingest_space, the same way check_relationship takes in a genesis made elsewhere. The Space built
// here is dropped afterwards. `genesis` may be null and is filled only on success.
Result<Id> Core::make_space(const NodeKind& kind, std::vector<HybridPublicKey> keys_for, Ops ops, Bytes* genesis) {
    if (!identity) return std::unexpected(no_identity);
    auto made = Space::create_with(kind, identity->log, keys->device.signing, keys_for, std::move(ops), now_ms());
    if (!made) return std::unexpected(Error(made.error().message()));
    const Id id = made->space.id();
    std::vector<Bytes> batch{made->genesis.encode()};
    if (auto taken = ingest_space(id, batch); !taken) return std::unexpected(taken.error());
    if (genesis) *genesis = std::move(batch.front());
    return id;
}

Result<NewShared> Core::create_relationship(const Id& contact) {
    if (!identity) return std::unexpected(no_identity);
    auto theirs = encryption_key_of(contact);
    if (!theirs) return std::unexpected(theirs.error());
    // Both keys are checked before anything is made, so a missing one leaves no half-made space
    // behind.
    if (identity->key_pairs.empty()) return std::unexpected(no_key);
    const Id& me = identity->log.id();
    NewShared out;
    // The kind and the two members have to match what check_relationship demands, or the other
    // side would refuse the space.
    auto id = make_space(NodeKind::uint(3), {identity->key_pairs.front().public_key(), *theirs},
                         velkaron_space::relationship::genesis_ops(me, contact), &out.genesis);
    if (!id) return std::unexpected(id.error());
    out.space = *id;
    return out;
}

// Tests whether the bytes are the genesis of a relationship between this person and the contact,
// and takes the space in if it is new here. The genesis is opened as a separate Space first, so
// one that fails a test does not reach holders.
Result<RelationshipCheck> Core::check_relationship(std::span<const std::uint8_t> bytes, const Id& contact) {
    if (!identity) return std::unexpected(no_identity);
    auto other = others.find(contact);
    if (other == others.end()) return std::unexpected(Error("their identity log is not here"));
    auto sealed = SealedEntry::decode(bytes);
    if (!sealed) return std::unexpected(Error(sealed.error().message()));
    const auto own_state = identity->log.state();
    auto space = Space::open_genesis(*sealed, identity->key_pairs, own_state);
    if (!space) return std::unexpected(Error(space.error().message()));
    // Both identity states are supplied before validity is asked for below, as the author may be
    // either of the two.
    space->set_identities(own_state, other->second.log.state());

    const Id& me = identity->log.id();
    const auto* genesis = space->entry(space->id());
    if (!genesis) return std::unexpected(not_between);
    std::vector<std::pair<Id, std::uint64_t>> adds;
    for (const SpaceOp& op : genesis->ops()) {
        if (const auto* add = op.get_if<SpaceOpBody::Add>()) adds.emplace_back(add->identity, add->role);
    }
    // Sorting both sides makes the order of the add ops irrelevant. With me = 9 and contact = 4,
    // `two` is {4,1},{9,1}, and adds must equal exactly that: a third member, a missing one or
    // another role fails.
    std::ranges::sort(adds);
    const std::vector<std::pair<Id, std::uint64_t>> two{{std::min(me, contact), 1}, {std::max(me, contact), 1}};
    const Id& author = genesis->author();
    // The author may also be this person, since another of their devices can have made the space;
    // `me != contact` rules out a relationship with oneself.
    const bool between = space->validity().is_valid(space->id()) && (author == contact || author == me) &&
                         space->kind().is(3) && me != contact && adds == two;
    if (!between) return std::unexpected(not_between);

    // Read before the ingest below, so it tells whether the space was held before this call.
    // Checking the same bytes a second time gives held = true and ingests nothing.
    RelationshipCheck out{holders.contains(space->id()), author == me, space->id()};
    if (!out.held) {
        std::vector<Bytes> batch{Bytes(bytes.begin(), bytes.end())};
        if (auto taken = ingest_space(out.space, batch); !taken) return std::unexpected(taken.error());
    }
    return out;
}

// All keys are collected before make_space runs, so one member without a known key stops the whole
// group and nothing is created.
Result<Id> Core::create_group_with(std::string_view name, std::string_view shown, std::span<const GroupMember> members,
                                   bool for_call) {
    if (!identity) return std::unexpected(no_identity);
    if (identity->key_pairs.empty()) return std::unexpected(no_key);
    const Id& me = identity->log.id();
    Ops ops = group::genesis_ops_for(me, name, for_call);
    std::vector<HybridPublicKey> keys_for{identity->key_pairs.front().public_key()};
    // A member needs three things: a key in keys_for, an add op here, and a member entry with a
    // name further down. For two members that makes three keys, counting the own one, and five ops
    // after those of genesis_ops_for: two adds, the creator's entry and two member entries.
    for (const GroupMember& member : members) {
        auto key = encryption_key_of(member.identity);
        if (!key) return std::unexpected(key.error());
        keys_for.push_back(*key);
        ops.push_back(SpaceOp::add_member(member.identity, 1));
    }
    ops.push_back(group::create_member(me, shown, true));
    for (const GroupMember& member : members) ops.push_back(group::create_member(member.identity, member.name, true));
    return make_space(NodeKind::uint(4), std::move(keys_for), std::move(ops));
}

Result<Id> Core::create_app_space(const Id& kind, Ops more) {
    if (!identity) return std::unexpected(no_identity);
    if (identity->key_pairs.empty()) return std::unexpected(no_key);
    // This person's own add op comes first and the caller's ops follow it. Only the own key goes
    // in; other people join later through add_to_space.
    Ops ops{SpaceOp::add_member(identity->log.id(), 3)};
    for (SpaceOp& op : more) ops.push_back(std::move(op));
    return make_space(NodeKind::named(kind), {identity->key_pairs.front().public_key()}, std::move(ops));
}

namespace {

// Keeps the order of the identities and stops at the first one without a key, so add_with is
// reached only with a complete list.
Result<std::vector<Member>> keys_of(const Core& core, std::span<const Id> identities) {
    std::vector<Member> out;
    for (const Id& who : identities) {
        auto key = core.encryption_key_of(who);
        if (!key) return std::unexpected(key.error());
        out.push_back(Member{who, *key});
    }
    return out;
}

// The shared end of add_to_group and add_to_space. The space must be held here, and settle runs
// only after a successful write, because a failed one leaves nothing to settle.
Result<Bytes> add_with(Core& core, const Id& space_id, std::span<const Member> members, std::uint64_t role, Ops ops) {
    if (!core.identity) return std::unexpected(no_identity);
    auto it = core.holders.find(space_id);
    if (it == core.holders.end()) return std::unexpected(Error("space not held"));
    auto written = it->second.add_members(*core.identity, *core.keys, members, role, std::move(ops));
    if (!written) return std::unexpected(written.error());
    core.settle(space_id);
    return written;
}

}  // namespace

Result<Bytes> Core::add_to_group(const Id& group_id, std::span<const GroupMember> members) {
    std::vector<Id> identities;
    for (const auto& m : members) identities.push_back(m.identity);
    auto found = keys_of(*this, identities);
    if (!found) return std::unexpected(found.error());
    Ops ops;
    // The named entries travel in the same write as the additions, so a member is not added
    // without a name. Role 1 below is the one create_group_with gives its members.
    for (const auto& m : members) ops.push_back(group::create_member(m.identity, m.name, true));
    return add_with(*this, group_id, *found, 1, std::move(ops));
}

Result<Bytes> Core::add_to_space(const Id& space_id, std::span<const Id> identities, std::uint64_t role) {
    auto found = keys_of(*this, identities);
    if (!found) return std::unexpected(found.error());
    // Unlike add_to_group, this writes no extra ops and takes the role from the caller.
    return add_with(*this, space_id, *found, role, {});
}

}  // namespace velkarond::core
