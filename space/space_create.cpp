// Creating a space from a fresh genesis, opening a genesis received from elsewhere, and handing a
// space its identity states and initial state.

#include <algorithm>
#include <ranges>
#include <utility>

#include "identity/entry.hpp"
#include "space/numbers.hpp"
#include "space/space.hpp"

namespace velkaron_space::space {

using B = entry::SpaceOpBody;
using entry::SpaceEntryBuilder;
using velkaron_crypto::seal::Sealed;

// Finds the entry a writer should cite: the latest in the log's order at which the key is
// effective. With the order a, b, c and a key effective at a and b but not at c, the answer is b.
// If it is effective nowhere, the log's own id is returned and no error is raised here.
Id32 author_head(const IdentityLog& log, const Id32& public_key) {
    const auto state = log.state();
    const auto& order = log.dag().sequence();
    for (const Id32& id : std::ranges::reverse_view(order))
        if (state->is_effective_at(public_key, id)) return id;
    return log.id();
}

// The creator's own identity is added as OWNER in the genesis, which is what later lets
// role_needed answer for a Succeed op.
Result<NewSpace> Space::create(const NodeKind& kind, const IdentityLog& log, const SigningKey& key,
                               std::span<const HybridPublicKey> recipients,
                               std::optional<std::uint64_t> time) {
    Ops ops;
    ops.push_back(SpaceOp::add_member(log.id(), static_cast<std::uint32_t>(numbers::role::OWNER)));
    return create_full(SpaceOp::start(kind), EpochKey::generate(), nullptr, log, key, recipients,
                       std::move(ops), time);
}

// Unlike create, adds nobody by itself: the members, and whether there is an owner, are up to the
// ops passed in.
Result<NewSpace> Space::create_with(const NodeKind& kind, const IdentityLog& log,
                                    const SigningKey& key,
                                    std::span<const HybridPublicKey> recipients, Ops ops,
                                    std::optional<std::uint64_t> time) {
    return create_full(SpaceOp::start(kind), EpochKey::generate(), nullptr, log, key, recipients,
                       std::move(ops), time);
}

// The epoch key comes from the caller rather than being generated, and the carried state becomes
// the state the new space starts from. The start op names the succession, which from_genesis reads
// back out of the entry.
Result<NewSpace> Space::create_successor(const NodeKind& kind, const Succession& succession,
                                         EpochKey epoch_key, State carried, const IdentityLog& log,
                                         const SigningKey& key,
                                         std::span<const HybridPublicKey> recipients, Ops ops,
                                         std::optional<std::uint64_t> time) {
    return create_full(SpaceOp::start_with(kind, std::nullopt, succession), std::move(epoch_key),
                       std::make_shared<const State>(std::move(carried)), log, key, recipients,
                       std::move(ops), time);
}

// The shared path of the three creators. It signs and seals the genesis, then builds the space
// through from_genesis like a received one, so a local genesis passes the same checks. An error at
// any step returns before a space is handed out.
Result<NewSpace> Space::create_full(SpaceOp start, EpochKey epoch_key, StateRef initial,
                                    const IdentityLog& log, const SigningKey& key,
                                    std::span<const HybridPublicKey> recipients, Ops ops,
                                    std::optional<std::uint64_t> time) {
    std::vector<Sealed> wraps;
    wraps.reserve(recipients.size());
    for (const HybridPublicKey& r : recipients) wraps.push_back(epoch_key.wrap(r));

    SpaceEntryBuilder b;
    b.author = log.id();
    // would_take tests a signer at the entry it cites, so the citation has to be a point in the
    // log where this key is in effect.
    b.cites = author_head(log, key.public_key());
    b.epoch = epoch_key.id();
    b.op(std::move(start));
    b.with_ops(std::move(ops));
    // The wraps go into the builder before signing, and the same list is handed to the seal
    // afterwards; the two must match.
    b.wraps(wraps);
    b.time = time;
    auto genesis = b.sign(key);
    if (!genesis) return std::unexpected(std::move(genesis.error()));
    auto sealed = SealedEntry::seal(*genesis, epoch_key, std::move(wraps));
    if (!sealed) return std::unexpected(std::move(sealed.error()));

    Keyring keyring;
    // The key is moved away here, so wrapping and sealing have to be done by now.
    keyring.add(std::move(epoch_key));
    auto space =
        from_genesis(std::move(*genesis), std::move(keyring), log.state(), std::move(initial));
    if (!space) return std::unexpected(std::move(space.error()));
    // The sealed form is kept under the new space's id, which is the genesis entry's id; the
    // caller gets it as well, to pass on.
    space->hold_sealed(space->id_, *sealed);
    return NewSpace{std::move(*space), std::move(*sealed)};
}

// Checks the genesis before building anything, then fills in the space and inserts the entry last.
// The identity may be null, in which case the judge gets no identity state here.
Result<Space> Space::from_genesis(SpaceEntry genesis, Keyring keyring, IdentityRef identity,
                                  StateRef initial) {
    if (genesis.space()) return std::unexpected(Error::malformed("not a genesis entry"));
    const B::Start* start = nullptr;
    // Takes the first Start op if there are several. The pointer refers into genesis, so it must
    // not be used after the entry is moved at the end.
    for (const SpaceOp& op : genesis.ops())
        if ((start = op.get_if<B::Start>())) break;
    if (!start) return std::unexpected(Error::malformed("genesis without start"));
    if (start->protocol) {
        auto protocol = velkaron_identity::entry::Protocol::from_record(*start->protocol);
        if (!protocol) return std::unexpected(Error(std::move(protocol.error())));
        // A start without a protocol is accepted. If one is named, a single nonzero byte in its id
        // is enough to refuse it as an unknown base.
        if (std::ranges::any_of(protocol->id, [](std::uint8_t b) { return b != 0; }))
            return std::unexpected(Error::unknown_base(protocol->id));
    }

    Space s;
    if (start->succession.predecessor) s.succession_ = start->succession;
    s.kind_ = start->profile;
    // With a carried state the tree is computed on top of it over an empty order, as there are no
    // entries yet; otherwise it starts empty for this kind.
    if (initial) {
        s.state_ = State::compute_with(
            s.kind_, initial.get(), s.dag_, {}, [](const Id32&) { return false; }, false);
    } else {
        s.state_ = State::new_(s.kind_);
    }
    s.id_ = genesis.id();
    s.creator_ = genesis.author();
    s.keyring_ = std::move(keyring);
    s.initial_state_ = std::move(initial);
    // The identity goes in while the graph is still empty, so the genesis is judged with it at
    // hand. For the same reason the list of changed entries can be dropped.
    if (identity) (void)s.judge_.set_state(s.dag_, std::move(identity));
    (void)s.insert_entry(std::move(genesis));
    return s;
}

// Opens with key pairs alone: the keyring passed is empty, so the epoch key has to come out of the
// genesis itself. That key then starts the new keyring. No initial state is given, so for a
// successor space it is supplied later through set_initial_state.
Result<Space> Space::open_genesis(const SealedEntry& genesis,
                                  std::span<const HybridKeyPair> key_pairs, IdentityRef identity) {
    auto opened = genesis.open(Keyring{}, key_pairs);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Keyring keyring;
    keyring.add(std::move(opened->key));
    auto space =
        from_genesis(std::move(opened->entry), std::move(keyring), std::move(identity), nullptr);
    if (!space) return space;
    space->hold_sealed(space->id_, genesis);
    return space;
}

Result<Space> Space::open_genesis_with(const SealedEntry& genesis, Keyring keyring,
                                       IdentityRef identity) {
    const EpochKey* key = keyring.get(genesis.epoch());
    if (!key) return std::unexpected(Error::no_epoch_key());
    // The key points into the keyring, so the entry is opened before the keyring is moved into the
    // space.
    auto entry = genesis.open_with(*key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto space = from_genesis(std::move(*entry), std::move(keyring), std::move(identity), nullptr);
    if (!space) return space;
    space->hold_sealed(space->id_, genesis);
    return space;
}

// The order matters: the judge takes the new state first, light_saw then checks the checkpoint
// against the updated validity, and the tree is rebuilt only if some entry's validity changed. A
// null identity is ignored.
void Space::set_identity(IdentityRef identity) {
    if (!identity) return;
    std::vector<Id32> changed = judge_.set_state(dag_, std::move(identity));
    const bool any = !changed.empty();
    light_saw(changed);
    if (any) start_over();
}

// Collects the changes of all identities and rebuilds once at the end, where calling set_identity
// for each could rebuild each time. Null ones are skipped.
void Space::set_identities(std::span<const IdentityRef> identities) {
    bool any = false;
    for (const IdentityRef& identity : identities) {
        if (!identity) continue;
        std::vector<Id32> changed = judge_.set_state(dag_, identity);
        any = any || !changed.empty();
        light_saw(changed);
    }
    if (any) start_over();
}

void Space::set_identities(IdentityRef first, IdentityRef second) {
    const IdentityRef both[] = {std::move(first), std::move(second)};
    set_identities(std::span<const IdentityRef>(both));
}

// Replays unconditionally, since the whole tree rests on this state.
void Space::set_initial_state(State initial) {
    initial_state_ = std::make_shared<const State>(std::move(initial));
    start_over();
}

// Overwrites the entry inside its graph node, leaving links and positions as they are, so the new
// one must have the same id and parents. It returns false if the graph does not hold the id.
// References to the held entry see the new content afterwards.
bool Space::replace_entry(const Id32& id, SpaceEntry entry) {
    const SpaceEntry* held = dag_.get(id);
    if (!held) return false;
    // The graph offers no replacement; its nodes are ours and not const.
    *const_cast<SpaceEntry*>(held) = std::move(entry);
    return true;
}

// The returned test keeps a pointer to this space, so it must not be called after the space is
// moved or destroyed.
state::AdminTest Space::admin_test() const {
    return [this](const Id32& entry) { return judge_.admin_at(dag_, entry); };
}

}  // namespace velkaron_space::space
