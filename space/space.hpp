#pragma once
// One replicated space as a device holds it: the graph of its entries and their sealed forms, the
// epoch keys this device can use, the judge, the node tree folded from the accepted operations,
// the heads, and the data of a light holder. Creating and opening spaces, writing, rotating,
// receiving and replaying, and the membership queries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "identity/dag.hpp"
#include "identity/log.hpp"
#include "space/entry.hpp"
#include "space/epoch.hpp"
#include "space/error.hpp"
#include "space/held_sealed.hpp"
#include "space/light.hpp"
#include "space/relationship.hpp"
#include "space/sealed_store.hpp"
#include "space/state.hpp"
#include "space/state_fold.hpp"
#include "space/validity.hpp"

namespace velkaron_space::space {

using entry::EpochId;
using entry::EpochKey;
using entry::Id32;
using entry::Keyring;
using entry::NodeKind;
using entry::Opened;
using entry::SealedEntry;
using entry::SpaceEntry;
using entry::SpaceOp;
using entry::Succession;
using error::Error;
using error::Result;
using relationship::Reach;
using state::IdHash;
using state::IdSet;
using state::State;
using validity::Judge;
using validity::Validity;
using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_crypto::sign::SigningKey;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::IdentityState;

using Graph = velkaron_identity::dag::Dag<SpaceEntry>;
// Known; Waiting with the parents not placed; Placed with every entry placed by the call, the
// inserted one first.
using Insertion = velkaron_identity::dag::Inserted;
using IdentityRef = std::shared_ptr<const IdentityState>;
using StateRef = std::shared_ptr<const State>;
using Ops = std::vector<SpaceOp>;

class Space;

// A space just made, with the sealed form of its genesis (already held by the space).
struct NewSpace;

// One member handed the current epoch key by an add.
struct NewMember {
    Id32 identity{};
    std::uint64_t role = 0;
    HybridPublicKey key;
};

// An entry written on this device.
struct Written {
    Id32 id{};
    SealedEntry sealed;
};

// A rotation: its entry and the new epoch's key (already in the space's keyring).
struct Rotation {
    SealedEntry sealed;
    Id32 id{};
    EpochKey key;
};

// A checkpoint entry, and the state whose root hash it carries.
struct CheckpointWritten {
    Id32 id{};
    SealedEntry sealed;
    State state;
};

// One held sealed form; a held entry may show up more than once with different forms.
struct HeldForm {
    Id32 id{};
    SealedEntry sealed;
};

// The held sealed forms, and why those that the store could not give back were left out.
struct HeldForms {
    std::vector<HeldForm> forms;
    std::vector<Error> unreadable;
};

// The entry the current epoch started with, and that epoch's id.
struct CurrentEpoch {
    Id32 entry{};
    EpochId epoch{};
    friend bool operator==(const CurrentEpoch&, const CurrentEpoch&) = default;
};

// A sealed entry opened before it is received, apart from any space: what opening gave and
// where its key came from, so that receiving it only checks that the space would find the same
// key. An epoch's id is derived from its key, so a key found for the epoch opens the same way.
struct Opening {
    // The keys the batch was opened with (the space's when it arrived and those its earlier
    // entries carried), the entry's wraps, or nowhere.
    enum class Key : std::uint8_t { Ring, Wraps, None };
    SealedEntry sealed;
    // Empty: not opened ahead; receiving opens it.
    std::optional<Result<Opened>> opened;
    Key key = Key::None;
};

// The entries of a batch opened ahead, in order, and the fingerprints of the key pairs used.
struct Openings {
    std::vector<Opening> entries;
    std::vector<velkaron_crypto::hybrid::Fingerprint> pairs;
    // The keys the batch was opened with and those its entries carried, for a batch after it.
    Keyring ring;
};

// The fingerprints of the key pairs' public keys, in order.
std::vector<velkaron_crypto::hybrid::Fingerprint> fingerprints(std::span<const HybridKeyPair> key_pairs);

// The cited head for a signing key: the last entry of the log, in its graph's order, at which
// the key is in effect; the log's identity id when there is none.
Id32 author_head(const IdentityLog& log, const Id32& public_key);

class Space {
  public:
    // ---- creating and opening (space_create.cpp) ----
    static Result<NewSpace> create(const NodeKind& kind, const IdentityLog& log,
                                   const SigningKey& key,
                                   std::span<const HybridPublicKey> recipients,
                                   std::optional<std::uint64_t> time);
    static Result<NewSpace> create_with(const NodeKind& kind, const IdentityLog& log,
                                        const SigningKey& key,
                                        std::span<const HybridPublicKey> recipients, Ops ops,
                                        std::optional<std::uint64_t> time);
    static Result<NewSpace> create_successor(const NodeKind& kind, const Succession& succession,
                                             EpochKey epoch_key, State carried,
                                             const IdentityLog& log, const SigningKey& key,
                                             std::span<const HybridPublicKey> recipients, Ops ops,
                                             std::optional<std::uint64_t> time);
    static Result<NewSpace> create_full(SpaceOp start, EpochKey epoch_key, StateRef initial,
                                        const IdentityLog& log, const SigningKey& key,
                                        std::span<const HybridPublicKey> recipients, Ops ops,
                                        std::optional<std::uint64_t> time);

    static Result<Space> from_genesis(SpaceEntry genesis, Keyring keyring, IdentityRef identity,
                                      StateRef initial);
    static Result<Space> open_genesis(const SealedEntry& genesis,
                                      std::span<const HybridKeyPair> key_pairs,
                                      IdentityRef identity);
    static Result<Space> open_genesis_with(const SealedEntry& genesis, Keyring keyring,
                                           IdentityRef identity);

    // ---- identity states and the initial state (space_create.cpp) ----
    void set_identity(IdentityRef identity);
    void set_identities(std::span<const IdentityRef> identities);
    void set_identities(IdentityRef first, IdentityRef second);
    void set_initial_state(State initial);

    // ---- epochs (space_epoch.cpp) ----
    Result<SealedEntry> add_members(const IdentityLog& log, const SigningKey& key,
                                    std::span<const NewMember> members, Ops ops,
                                    std::optional<std::uint64_t> time);
    Result<Rotation> rotate_entry(const IdentityLog& log, const SigningKey& key,
                                  std::span<const HybridPublicKey> recipients, Ops ops,
                                  std::optional<std::uint64_t> time);
    Result<std::pair<SealedEntry, EpochKey>> rotate(const IdentityLog& log, const SigningKey& key,
                                                    std::span<const HybridPublicKey> recipients,
                                                    Ops ops, std::optional<std::uint64_t> time);
    // (entry id, its author).
    std::optional<std::pair<Id32, Id32>> epoch_started_by() const;
    bool left_since_epoch() const;
    std::vector<Id32> added_since_epoch() const;
    bool added_beside_epoch() const;
    bool epoch_wrapped_for(const HybridKeyPair& key_pair) const;

    // ---- writing (space_write.cpp) ----
    Result<Written> write_entry(const IdentityLog& log, const SigningKey& key, Ops ops,
                                std::optional<std::uint64_t> time);
    Result<SealedEntry> write(const IdentityLog& log, const SigningKey& key, Ops ops,
                              std::optional<std::uint64_t> time);
    Result<Written> write_concurrent(const IdentityLog& log, const SigningKey& key,
                                     std::span<const Id32> excluded, Ops ops,
                                     std::optional<std::uint64_t> time);
    std::vector<Id32> latest_excluding(std::span<const Id32> excluded) const;
    Result<Written> write_keeps(const IdentityLog& log, const SigningKey& key, Ops ops);
    Result<CheckpointWritten> write_checkpoint(const IdentityLog& log, const SigningKey& key,
                                               std::optional<std::uint64_t> time);
    Result<Written> write_on(const IdentityLog& log, const SigningKey& key,
                             std::span<const Id32> parents, Ops ops,
                             std::optional<std::uint64_t> time);
    // Whether the entry's ops count on top of the state this device holds.
    bool applies(const Id32& entry) const;

    // ---- receiving and replaying (space_receive.cpp, space_replay.cpp) ----
    Result<Insertion> receive(SealedEntry sealed, std::span<const HybridKeyPair> key_pairs);
    // Receives many sealed entries, such as a space's stored entries when it is opened or a
    // large batch from a peer: each as receive would. Where judging changes more than an
    // arrival, the heads, the state and the epoch are rebuilt once at the end. The same
    // outcome as receiving them one by one.
    std::vector<Result<Insertion>> receive_all(std::vector<SealedEntry> sealed,
                                               std::span<const HybridKeyPair> key_pairs);
    // Opens a batch of the space `space_id` as receiving it would, in order, starting from
    // `ring` (a copy of the space's keys) and learning the keys its entries carry. Touches no
    // space: the costly part of receiving (decrypting, checking signatures) done ahead.
    static Openings open_ahead(const Id32& space_id, Keyring ring, std::vector<SealedEntry> sealed,
                               std::span<const HybridKeyPair> key_pairs);
    // Receives an entry opened ahead, as receive would: what was opened is kept where the
    // space finds the same key for it, and opened again here otherwise (`same_pairs`: the key
    // pairs are those it was opened with). An entry not taken keeps its sealed form.
    Result<Insertion> receive(Opening& entry, std::span<const HybridKeyPair> key_pairs,
                              bool same_pairs);
    std::vector<Result<Insertion>> receive_all(std::span<Opening> entries,
                                               std::span<const HybridKeyPair> key_pairs,
                                               bool same_pairs);
    // When a large batch folds into the state: once at the end, or entry by entry as each is
    // taken, where that runs beside work still under way on other threads.
    enum class Folding { AtTheEnd, AsTaken };
    // As above, for `count` entries each handed over by `entry(i)` only when receiving comes
    // to it, in order: the openings of a long batch may still be under way on other threads.
    // Either folding gives the same outcome.
    std::vector<Result<Insertion>> receive_all(std::size_t count,
                                               const std::function<Opening&(std::size_t)>& entry,
                                               std::span<const HybridKeyPair> key_pairs,
                                               bool same_pairs, Folding folding = Folding::AtTheEnd);
    // As above, handing each entry's outcome to `taken(i, outcome)` as soon as it is taken,
    // so that a long batch keeps none of them, nor its openings, to the end. `taken` must not
    // touch the space: the batch's changes are only complete once this returns.
    using OnTaken = std::function<void(std::size_t, Result<Insertion>)>;
    void receive_all(std::size_t count, const std::function<Opening&(std::size_t)>& entry,
                     const OnTaken& taken, std::span<const HybridKeyPair> key_pairs, bool same_pairs,
                     Folding folding = Folding::AtTheEnd);
    Insertion insert_entry(SpaceEntry entry);
    // Grows the first of the tables that grow with every entry taken in (the graph's, the
    // sealed entries, the judge's, the state's and its fold's) that would not take `more`
    // entries without growing, to room for twice what they need; whether one grew. Called
    // until none grows, before a batch is received, it leaves no table to grow, and move
    // every element it holds, while the batch is taken in.
    bool grow_for(std::size_t more);
    // Gives back the room those tables hold past their entries, once a space is built from its
    // stored entries: room grown ahead for entries yet to come would otherwise stay for good.
    void shrink_to_fit();
    static Keyring keys_in(std::span<const SealedEntry> sealed,
                           std::span<const HybridKeyPair> key_pairs);
    void taint(const Id32& entry);
    void taint_all();
    void took(const Id32& entry, std::vector<Id32> changed);
    std::set<Id32> latest_of(const std::vector<Id32>& changed) const;
    void start_over();
    void recompute_state();
    Result<State> state_at(std::span<const Id32> cut, std::span<const IdentityRef> identities,
                           std::span<const Id32> keep_reach) const;
    Result<State> state_before(std::span<const Id32> frontier) const;

    // ---- membership queries (space_query.cpp) ----
    std::optional<std::uint64_t> role_of(const Id32& identity) const;
    bool has_left(const Id32& identity) const;
    std::vector<Id32> present() const;
    const SpaceEntry* entry(const Id32& id) const;
    bool ended() const;
    std::optional<Id32> owner() const;
    std::vector<Id32> heads() const { return {heads_.begin(), heads_.end()}; }
    // Every held sealed form, those kept by the store read back in the order they lie in it.
    HeldForms sealed_entries() const;
    std::optional<Id32> successor() const;
    bool accepted_by(const Id32& identity) const;
    // The held sealed form of the entry (a copy): none when it is not held or cannot be read
    // back; read_sealed says which.
    std::optional<SealedEntry> sealed(const Id32& id) const;
    Result<SealedEntry> read_sealed(const Id32& id) const;
    // The held forms of the entries, in the order given, those kept by the store read in the
    // order they lie in it.
    std::vector<Result<SealedEntry>> read_sealed(std::span<const Id32> ids) const;
    bool holds_sealed(const Id32& id) const { return sealed_.contains(dag_, id); }
    // The id (BLAKE3 of the encoding) of the held form; none when not held.
    std::optional<Id32> sealed_id_of(const Id32& id) const;
    // Calls `each(sealed_id, entry_id)` for every held form, reading none; stops at the first
    // call that returns true, and says whether one did.
    template <class Each>
    bool any_sealed_id(Each&& each) const {
        for (const auto& [id, s] : extra_sealed_)
            if (each(s.sealed_id(), id)) return true;
        return sealed_.any(dag_, [&](const Id32& id, const Held& held) { return each(held.sealed_id, id); });
    }
    std::optional<Id32> added_by(const Id32& identity) const;
    std::vector<Id32> added_after(std::span<const Id32> point) const;
    bool added_by_and_not_left(const Id32& identity, const Id32& adder) const;
    std::size_t unwitnessed_by(const Id32& signer) const;
    bool has_unwitnessed(const Id32& signer) const;
    std::vector<Id32> leaves_of(const Id32& identity) const;
    std::vector<std::pair<Id32, Id32>> left() const;
    std::vector<Reach> reach_written_by(const Id32& identity) const;
    Validity validity() const noexcept { return judge_.validity(); }

    // ---- what the space holds, read-only ----
    const Id32& id() const noexcept { return id_; }
    const Id32& creator() const noexcept { return creator_; }
    const NodeKind& kind() const noexcept { return kind_; }
    const Graph& graph() const noexcept { return dag_; }
    const Judge& judge() const noexcept { return judge_; }
    const State& state() const noexcept { return state_; }
    const state::Refold& refold() const noexcept { return refold_; }
    const StateRef& initial_state() const noexcept { return initial_state_; }
    const Keyring& keyring() const noexcept { return keyring_; }
    const std::optional<Succession>& succession() const noexcept { return succession_; }
    const std::optional<CurrentEpoch>& epoch() const noexcept { return epoch_; }
    const std::vector<std::pair<Id32, SealedEntry>>& extra_sealed() const noexcept {
        return extra_sealed_;
    }
    std::size_t sealed_count() const noexcept { return sealed_.size(); }

    // ---- sealed forms kept by a store (space_sealed.cpp) ----
    // The store that gives back the forms this space lets go of; kept for the space's life.
    void read_sealed_from(std::shared_ptr<const SealedReader> reader);
    // The same when the store moved the forms it keeps: `place_of` gives each one's new place
    // by its id. A form it no longer keeps is read back into memory from the store before.
    // The forms that could not be read that way.
    template <class PlaceOf>
    std::vector<Error> read_sealed_from(std::shared_ptr<const SealedReader> reader, PlaceOf&& place_of);
    // Lets go of the bytes of every form held in memory that the store now keeps (`place_of`
    // gives where, by the form's id), except an epoch's first entry, whose wraps are read.
    // Forms the store does not have yet stay in memory. How many were let go.
    template <class PlaceOf>
    std::size_t let_go_stored(PlaceOf&& place_of);
    // Forms held in memory that may not be in the store yet.
    std::size_t unstored_count() const noexcept { return unstored_.size(); }
    std::uint64_t applied() const noexcept { return applied_; }
    std::uint64_t rebuilds() const noexcept { return rebuilds_; }

    // Light holding and checkpoints (space_light.cpp)
    // The sorted frontier and root of the entry's first checkpoint op.
    std::optional<std::pair<std::vector<Id32>, std::optional<Id32>>> checkpoint_in(
        const Id32& entry) const;
    // Valid entries of the author holding a checkpoint op, in the graph's order.
    std::vector<Id32> checkpoints_by(const Id32& author) const;
    CheckpointCheck check_checkpoint(const Id32& entry) const;
    // BLAKE3 over the ascending ids of the set's valid entries.
    Id32 hash_valid_before(const IdSet& ids) const;
    // Becomes a light holder at the frontier; the root of the state before it.
    Result<Id32> go_light(std::span<const Id32> frontier, std::optional<Id32> checkpoint);
    void light_saw(const std::vector<Id32>& changed);
    void check_light();
    std::optional<LightSummary> light() const;
    std::vector<Id32> held_by_id() const;
    bool holds_by_id(const Id32& sealed_id) const;
    bool whole_again() const;
    Result<void> go_full();
    std::optional<LightParts> light_parts() const;
    Result<void> restore_light(LightParts parts);
    const std::optional<Light>& light_data() const noexcept { return light_; }
    // end of light holding

    // Succession queries (space_succession.cpp)
    // Valid entries with a succeed op naming the space, ascending.
    std::vector<Id32> succeeds_naming(const Id32& successor) const;
    // Spaces named by valid succeed ops, ascending.
    std::vector<Id32> successors_named() const;
    // Authors, added identities and judged-with identities of every placed entry, ascending.
    std::vector<Id32> named_identities() const;
    // end of succession queries

    Space(Space&&) noexcept = default;
    Space& operator=(Space&&) noexcept = default;
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;
    ~Space() = default;

  private:
    Space() = default;

    // Replaces a placed entry in place (a skeleton by its full entry, or the reverse); its
    // parents, children and place in the order stay. False when the id is not placed.
    bool replace_entry(const Id32& id, SpaceEntry entry);
    // The admin test of the fold, over this space's judge and graph.
    state::AdminTest admin_test() const;
    // The refusals shared by the two epoch writers.
    Result<void> may_build() const;
    // Whether this device's judge and state would take an entry written on these parents; the
    // refusal otherwise. Keep-only entries are not checked: they may wait for confirmation.
    Result<void> would_take(const SpaceEntry& entry) const;
    // Signs, seals, stores and inserts an entry built on the given parents under the given key.
    Result<Written> finish_write(const IdentityLog& log, const SigningKey& key,
                                 std::vector<Id32> parents, Ops ops,
                                 std::optional<std::uint64_t> time, const EpochKey& epoch_key,
                                 std::optional<std::vector<velkaron_crypto::seal::Sealed>> wraps);
    // Rebuilds the reach index from the valid entries that write reach records.
    void rebuild_reach();
    // Enters one more valid entry's reach records at its place in the graph's order.
    void add_reach(const Id32& entry);
    // Whether an entry's ops are folded into the state: valid, and for a light holder neither
    // before its checkpoint nor tainted.
    state::Refold::Folds folds() const;

    using Held = HeldSealed;
    // Keeps the form in memory as the held one of the entry, to be let go once stored.
    void hold_sealed(const Id32& id, SealedEntry sealed);
    // The form as the store kept it, checked against its id.
    Result<SealedEntry> read_back(const Held& held) const;

    Graph dag_;
    SealedTable<Graph> sealed_;
    // Entries whose held form is in memory, without wraps, perhaps not yet in the store.
    std::vector<Id32> unstored_;
    std::shared_ptr<const SealedReader> reader_;
    std::vector<std::pair<Id32, SealedEntry>> extra_sealed_;
    IdSet extra_sealed_ids_;
    Keyring keyring_;
    Judge judge_;
    State state_;
    std::set<Id32> heads_;
    // Author to the reach records of that author's valid entries, in the graph's order.
    std::unordered_map<Id32, std::vector<Reach>, IdHash> reach_written_;
    std::optional<Succession> succession_;
    StateRef initial_state_;
    std::optional<Light> light_;
    // Every placed entry that writes reach records, valid or not, with its records.
    std::unordered_map<Id32, std::vector<Reach>, IdHash> reach_by_entry_;
    // Author to the graph numbers of the entries behind reach_written_, each with its count of
    // records, in the graph's order.
    std::unordered_map<Id32, std::vector<std::pair<std::uint32_t, std::uint32_t>>, IdHash>
        reach_order_;
    // The state's fold, kept open so that an arrival refolds only what lies after it.
    state::Refold refold_;
    Id32 id_{};
    Id32 creator_{};
    NodeKind kind_;
    std::uint64_t applied_ = 0;
    std::uint64_t rebuilds_ = 0;
    std::optional<CurrentEpoch> epoch_;
    // While receive_all runs: a state update is owed once it ends.
    bool deferring_ = false;
    bool owed_ = false;
};

struct NewSpace {
    Space space;
    SealedEntry genesis;
};

template <class PlaceOf>
std::vector<Error> Space::read_sealed_from(std::shared_ptr<const SealedReader> reader,
                                           PlaceOf&& place_of) {
    std::vector<Error> lost;
    std::vector<Id32> gone;
    sealed_.any_mut(dag_, [&](const Id32& id, Held& held) {
        if (held.memory) return false;
        if (const std::optional<SealedPlace> place = place_of(held.sealed_id)) {
            held.place = *place;
            return false;
        }
        auto back = read_back(held);
        if (!back) {
            lost.push_back(std::move(back.error()));
            gone.push_back(id);
            return false;
        }
        held.memory = std::make_unique<const SealedEntry>(std::move(*back));
        unstored_.push_back(id);
        return false;
    });
    for (const Id32& id : gone) sealed_.erase(dag_, id);
    reader_ = std::move(reader);
    return lost;
}

template <class PlaceOf>
std::size_t Space::let_go_stored(PlaceOf&& place_of) {
    if (!reader_) return 0;
    std::size_t let_go = 0;
    std::erase_if(unstored_, [&](const Id32& id) {
        Held* held = sealed_.find(dag_, id);
        if (!held || !held->memory || held->memory->wraps()) return true;
        const std::optional<SealedPlace> place = place_of(held->sealed_id);
        if (!place) return false;
        held->place = *place;
        held->memory.reset();
        ++let_go;
        return true;
    });
    // A start lists every entry here once: that room is not kept for good.
    if (unstored_.capacity() > 2 * unstored_.size() + 64) unstored_.shrink_to_fit();
    return let_go;
}

}  // namespace velkaron_space::space
