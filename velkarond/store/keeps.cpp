// What the keeps of unwitnessed work share: tips, whether a keep was
// written already, and whether a device ended or began a space unwitnessed.

#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

namespace {

// Whether an entry of the space, chosen by `mine`, keeps `entry` of `device`.
template <class Mine>
bool kept_in(const Space& space, const Id& device, const Id& entry, Mine mine) {
    // Matches only ids that a keep names itself. An entry that merely lies below a named tip gives
    // false.
    for (const Id& id : space.graph().sequence()) {
        const SpaceEntry* e = space.entry(id);
        if (!e || !mine(*e)) continue;
        for (const SpaceOp& op : e->ops()) {
            const auto* keep = op.get_if<SpaceOpBody::Keep>();
            if (keep && keep->device == device && std::ranges::find(keep->keep, entry) != keep->keep.end()) {
                return true;
            }
        }
    }
    return false;
}

bool holds_succeed(const SpaceEntry& e) {
    return std::ranges::any_of(e.ops(), [](const SpaceOp& op) { return op.is<SpaceOpBody::Succeed>(); });
}

}  // namespace

// Drops each id that lies below another of the list: of a chain a, b, c with c the newest, the ids
// a and c give c alone. Every id is compared with the others, so the cost grows with the square of
// the list. The order given is kept.
std::vector<Id> tips(const Space& space, std::span<const Id> ids) {
    std::vector<Id> out;
    for (const Id& x : ids) {
        const bool below = std::ranges::any_of(ids, [&](const Id& y) { return y != x && space.graph().reaches(x, y); });
        if (!below) out.push_back(x);
    }
    return out;
}

// Compares the author, so a keep written by another device of the same identity counts too.
bool Core::kept_by_me(const Id& space_id, const Id& device, const Id& entry) const {
    if (!identity) return false;
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    const Id& me = identity->log.id();
    return kept_in(*space, device, entry, [&](const SpaceEntry& e) { return e.author() == me; });
}

// Compares the signer instead, so only keeps signed with this device's current key count.
bool Core::kept_by_me_now(const Id& space_id, const Id& device, const Id& entry) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    const Id signer = keys->device.signing.public_key();
    return kept_in(*space, device, entry, [&](const SpaceEntry& e) { return e.signer() == signer; });
}

bool Core::ends_or_begins(const std::map<Id, Holder>& holders, const Id& space_id, const Id& entry,
                          const Id& device) {
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    const auto& unwitnessed = space->validity().pending;
    // The device ends the space for this entry when the entry is its pending succession or lies
    // after one.
    for (const Id& x : unwitnessed) {
        const SpaceEntry* e = space->entry(x);
        if (e && e->signer() == device && holds_succeed(*e) && (x == entry || space->graph().reaches(x, entry))) {
            return true;
        }
    }
    // The other case does not depend on the entry: the space follows a predecessor, and its
    // genesis is still unwitnessed and signed by the device. The space's id is also the id of its
    // genesis entry.
    const auto& succession = space->succession();
    if (!succession || !succession->predecessor || !unwitnessed.contains(space_id)) return false;
    const SpaceEntry* genesis = space->entry(space_id);
    return genesis && genesis->signer() == device;
}

Result<WrittenKeep> Core::write_keep(const Id& space_id, const Id& device, std::span<const Id> ids) {
    auto holder = writable(space_id);
    if (!holder) return std::unexpected(holder.error());
    auto written = (*holder)->write_keeps(*identity, *keys, {SpaceOp::keep(device, ids)});
    if (!written) return std::unexpected(written.error());
    return WrittenKeep{space_id, std::move(*written)};
}

// Entries that wrap nothing are left out before seen is touched. The insert doubles as the test
// for repeats, and the id is read before the entry is moved.
void keep_foreign_in(std::vector<SealedEntry>& foreign, IdSet& seen, SealedEntry sealed) {
    if (!sealed.wraps()) return;
    if (!seen.insert(sealed.sealed_id())) return;
    foreign.push_back(std::move(sealed));
}

}  // namespace velkarond::core
