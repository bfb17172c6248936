// A successor's claim about its start: checked against the old space where
// it is held, or taken from a peer unchecked where it is not.

#include "velkarond/store/core.hpp"
#include "velkarond/store/private_write.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace fops = velkaron_platform::file_ops;
namespace succession_ops = velkaron_space::succession;
using velkaron_space::state::State;

// Recomputes the old space's state at the cut and compares it with the start that the new space
// claims. The result carries the accepted ids and the encoded state, which try_follow keeps and
// writes. Errors that begin with "it cannot be checked yet" are temporary: try_follow and
// check_unchecked match that prefix, and take any other text as final.
CutCheck Core::check_cut(velkaron_blob::store::ObjectStore& store, const Space& old_space,
                         const Space& new_space) const {
    const auto& part = new_space.succession();
    if (!part) return std::unexpected("it succeeds nothing");
    const succession_ops::Logs logs{identity ? &identity->log : nullptr,
                                    [this](const Id& who) { return log_of(who); }};
    // The old space is judged with the identity states named in the succession, not the latest
    // ones, so identity logs that have grown since do not change the answer.
    auto pinned = succession_ops::pinned_states(part->judged_with, logs);
    if (!pinned) return std::unexpected("it cannot be checked yet: an identity log it was judged with is not here");
    std::vector<Id> member_ids;
    for (const auto& [who, role] : succession_ops::genesis_members(new_space)) member_ids.push_back(who);
    auto at_cut = old_space.state_at(part->cut, *pinned, member_ids);
    if (!at_cut) return std::unexpected("it cannot be checked yet: the entries it was cut at are not all here");
    CutChecked out;
    for (const Id& id : at_cut->accepted()) out.accepted.insert(id);
    // With no initial state named, the claim is an empty start, which holds only if the old state
    // has no nodes at the cut.
    if (!part->initial) {
        if (!at_cut->nodes().empty()) return std::unexpected("its initial state is not the state at its cut");
        out.state = at_cut->canonical().encode();
        return out;
    }
    // The genesis entry is stored under the space's own id, and its epoch picks the key that
    // initial_ref needs to build a comparable reference.
    const auto* genesis = new_space.entry(new_space.id());
    const auto* key = genesis ? new_space.keyring().get(genesis->epoch()) : nullptr;
    if (!key) return std::unexpected("no key for its first epoch");
    auto computed = initial_ref(store, *key, *at_cut);
    if (!computed) return std::unexpected(computed.error().message());
    if (computed->first.encode() != part->initial->encode()) {
        return std::unexpected("its initial state is not the state at its cut");
    }
    out.state = std::move(computed->second);
    return out;
}

// Also true while the holder has no open space, as long as its start names an initial state.
bool Core::awaits_initial(const Id& space_id) const {
    auto it = holders.find(space_id);
    if (it == holders.end()) return false;
    const Holder& h = it->second;
    return h.start && h.start->initial && (!h.space || !h.space->initial_state());
}

Result<void> Core::take_initial(const Id& space_id, std::span<const std::uint8_t> bytes) {
    if (!identity) return std::unexpected(Error("no identity"));
    auto it = holders.find(space_id);
    if (it == holders.end()) return std::unexpected(Error("not held"));
    Holder& h = it->second;
    auto record = Record::decode(bytes);
    if (!record) return std::unexpected(Error(record.error().message()));
    if (!awaits_initial(space_id)) return std::unexpected(Error("it waits for no initial state"));
    // With the predecessor open here, try_follow computes the state itself through check_cut, so a
    // peer's copy is turned down.
    if (h.start->predecessor && open_in(holders, *h.start->predecessor)) {
        return std::unexpected(Error("the space it succeeds is held here now"));
    }
    auto state = State::from_canonical(h.start->profile, *record);
    if (!state) return std::unexpected(Error(state.error().message()));
    const auto folder = Holder::dir(paths, space_id);
    if (auto made = fops::create_directories(*ops, folder); !made) {
        return std::unexpected(Error::io("cannot make the space's folder", made.error()));
    }
    // The mark goes to disk before the state: a crash between the two must
    // never leave a state from a peer that nothing will check.
    const bool was = h.notes.unchecked;
    h.notes.unchecked = true;
    if (auto saved = h.notes_to_save().write_checked(); !saved) {
        // Nothing was saved, so the mark in memory goes back to what the disk still says.
        h.notes.unchecked = was;
        return std::unexpected(saved.error());
    }
    if (auto written = write_private(*ops, h.initial_state_path, bytes); !written) {
        return std::unexpected(Error::io("cannot write its initial state", written.error()));
    }
    const std::vector<velkaron_identity::log::HybridKeyPair> pairs = identity->key_pairs;
    // Comes after the write, so that the rebuild runs with the state already on disk.
    h.rebuild({}, pairs, states);
    note_kind(space_id);
    settle(space_id);
    return {};
}

std::vector<std::pair<Id, Record>> Core::initial_wanted() const {
    std::vector<std::pair<Id, Record>> out;
    for (const auto& [id, h] : holders) {
        if (!awaits_initial(id)) continue;
        // The same test as in take_initial, so no state is asked for that would be refused on
        // arrival.
        if (h.start->predecessor && open_in(holders, *h.start->predecessor)) continue;
        out.emplace_back(id, *h.start->initial);
    }
    return out;
}

}  // namespace velkarond::core
