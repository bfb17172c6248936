// Moves made by another of the person's devices: which wait for this device
// to keep what that device signed, and the keeps that confirm them.

#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

namespace {

// Limits how many predecessors moves_to_confirm follows, so that a ring of successions which does
// not pass through its starting group still ends.
constexpr int walk_bound = 64;

// One entry can hold several ops, so a single matching succeed op is enough.
bool names_successor(const SpaceEntry& e, const Id& successor) {
    return std::ranges::any_of(e.ops(), [&](const SpaceOp& op) {
        const auto* succeed = op.get_if<SpaceOpBody::Succeed>();
        return succeed && succeed->successor == successor;
    });
}

// The first entry of the space, in entry order, by `me` with a succeed op naming the successor.
const SpaceEntry* own_succeed(const Space& space, const Id& me, const Id& successor) {
    for (const Id& id : space.graph().sequence()) {
        const SpaceEntry* e = space.entry(id);
        if (e && e->author() == me && names_successor(*e, successor)) return e;
    }
    return nullptr;
}

// Empty for a space that follows no other, which is where the walk in moves_to_confirm ends.
std::optional<Id> predecessor_named(const Space& space) {
    const auto& succession = space.succession();
    if (!succession) return std::nullopt;
    return succession->predecessor;
}

}  // namespace

// A move from p to s rests on two entries: the one in p that names s, and the genesis of s. This
// device writes a keep for each, unless it signed the entry itself or has kept it already. An
// empty result therefore means there was nothing left to confirm, not a failure.
Result<std::vector<WrittenKeep>> Core::keep_succession_to(const Id& p, const Id& s) {
    if (!identity) return std::unexpected(Error("this device has no identity yet"));
    const Space* old_space = open_in(holders, p);
    if (!old_space) return std::unexpected(Error("that space is not open here"));
    const SpaceEntry* e = own_succeed(*old_space, identity->log.id(), s);
    if (!e) return std::unexpected(Error("that succession is not this person's"));
    const Space* new_space = open_in(holders, s);
    if (!new_space) return std::unexpected(Error("its successor is not held here"));
    const SpaceEntry* genesis = new_space->entry(s);
    if (!genesis) return std::unexpected(Error("its successor's genesis is not here"));
    // Each target is the space to write in, the device that signed, and the entry to keep. For the
    // second one, s serves as both the space and the entry, since a space's id is that of its
    // genesis.
    const std::array<std::tuple<Id, Id, Id>, 2> targets{
        std::tuple{p, e->signer(), e->id()}, std::tuple{s, genesis->signer(), s}};
    const Id mine = keys->device.signing.public_key();
    std::vector<WrittenKeep> out;
    for (const auto& [space_id, device, entry] : targets) {
        // Because of this test the call can be repeated: if the keep in p was written and the one
        // in s failed, the next call goes straight to s.
        if (device == mine || kept_by_me(space_id, device, entry)) continue;
        auto written = write_keep(space_id, device, std::span(&entry, 1));
        if (!written) return std::unexpected(written.error());
        out.push_back(std::move(*written));
        settle(space_id);
    }
    return out;
}

// Follows the successor that the space itself settles on, while keep_succession_to lets the caller
// say which one is meant.
Result<std::vector<WrittenKeep>> Core::keep_succession(const Id& p) {
    const Space* space = open_in(holders, p);
    if (!space) return std::unexpected(Error("that space is not open here"));
    auto successor = space->successor();
    if (!successor) return std::unexpected(Error("nothing stands in its place"));
    return keep_succession_to(p, *successor);
}

std::vector<WrittenKeep> Core::keep_successions_of(const Id& device) {
    if (!identity) return {};
    const Id& me = identity->log.id();
    // The ids are gathered first and the keeps written afterwards, so holders is not being walked
    // while keep_succession writes and settles.
    std::vector<Id> chosen;
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        auto successor = holder.space->successor();
        if (!successor) continue;
        for (const Id& x : holder.space->graph().sequence()) {
            const SpaceEntry* e = holder.space->entry(x);
            // All of it must hold for one and the same entry: written by this person, signed by
            // the given device, and naming the successor now in force. A succeed op for some other
            // successor does not choose the space.
            if (e && e->author() == me && e->signer() == device && names_successor(*e, *successor)) {
                chosen.push_back(id);
                break;
            }
        }
    }
    std::vector<WrittenKeep> out;
    for (const Id& p : chosen) {
        auto kept = keep_succession(p);
        // A space that fails is logged and passed over, so the keeps for the others are still
        // written and returned.
        if (!kept) {
            logger("velkarond::core").warn("keeping a succession of {}: {}", short_(p), kept.error().message());
            continue;
        }
        for (WrittenKeep& k : *kept) out.push_back(std::move(k));
    }
    return out;
}

// Walks from the group back through its predecessors and collects the moves that still lack a keep
// from this device. If A moved to B and B to C, a call for C looks at (B, C) first and then (A,
// B), so the newest move comes first.
std::vector<Move> Core::moves_to_confirm(const Id& group) const {
    if (!identity) return {};
    const Id& me = identity->log.id();
    const Id mine = keys->device.signing.public_key();
    std::vector<Move> out;
    Id cur = group;
    for (int step = 0; step < walk_bound; ++step) {
        const Space* space = open_in(holders, cur);
        if (!space) break;
        auto p = predecessor_named(*space);
        if (!p) break;
        const Space* old_space = open_in(holders, *p);
        if (!old_space) break;
        const SpaceEntry* e = own_succeed(*old_space, me, cur);
        const SpaceEntry* genesis = space->entry(cur);
        // A move made by someone else gives no `e` and is not listed, but the walk goes on, as an
        // older move may be this person's.
        if (e && genesis) {
            // These two tests mirror the skip rule in keep_succession_to, one for each of its
            // targets. If they drifted apart, a move could stay listed although confirming it
            // writes nothing.
            const bool first = e->signer() != mine && !kept_by_me(*p, e->signer(), e->id());
            const bool second = genesis->signer() != mine && !kept_by_me(cur, genesis->signer(), cur);
            if (first || second) out.emplace_back(*p, cur);
        }
        // The chain has come back to where it began, and going on would list the same moves again.
        if (*p == group) break;
        cur = *p;
    }
    return out;
}

// Gives a device name only if the genesis is by this person and signed by another of their
// devices. A device with no name, or an empty one, gives nothing.
std::optional<std::string> Core::moved_by_device(const Id& space_id) const {
    if (!identity) return std::nullopt;
    const Space* space = open_in(holders, space_id);
    if (!space) return std::nullopt;
    const SpaceEntry* genesis = space->entry(space_id);
    if (!genesis || genesis->author() != identity->log.id() ||
        genesis->signer() == keys->device.signing.public_key()) {
        return std::nullopt;
    }
    const auto names = device_names();
    auto it = names.find(genesis->signer());
    if (it == names.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

Result<std::vector<WrittenKeep>> Core::confirm_moves(const Id& group, std::span<const Id> seen) {
    std::vector<Move> chosen;
    for (const Move& move : moves_to_confirm(group)) {
        // `seen` holds the ids of the spaces moved from, so a move is picked by its first part
        // alone.
        if (std::ranges::find(seen, move.first) == seen.end()) continue;
        if (const Space* p = identity ? open_in(holders, move.first) : nullptr) {
            // An id in `seen` does not say which successor was meant. If this person's entries in
            // P name both X and Y, the set has two members and the call is refused; X named twice
            // counts once. The refusal comes before confirm_moves_to, so no keep has been written
            // by then.
            std::set<Id> named;
            for (const Id& x : p->graph().sequence()) {
                const SpaceEntry* e = p->entry(x);
                if (!e || e->author() != identity->log.id()) continue;
                for (const SpaceOp& op : e->ops()) {
                    if (const auto* succeed = op.get_if<SpaceOpBody::Succeed>()) named.insert(succeed->successor);
                }
            }
            if (named.size() > 1) {
                return std::unexpected(Error(
                    "that group was moved to more than one place: say which move was seen by where it went too (to)"));
            }
        }
        chosen.push_back(move);
    }
    return confirm_moves_to(group, chosen);
}

Result<std::vector<WrittenKeep>> Core::confirm_moves_to(const Id& group, std::span<const Move> chosen) {
    // Worked out afresh, so a chosen move that no longer waits is simply ignored.
    const std::vector<Move> waiting = moves_to_confirm(group);
    // With nothing left to confirm the group is marked as seen, even if the caller chose nothing.
    // An empty choice while moves still wait, handled next, marks nothing.
    if (waiting.empty()) {
        moved_seen(group);
        return std::vector<WrittenKeep>{};
    }
    if (chosen.empty()) return std::vector<WrittenKeep>{};
    std::vector<WrittenKeep> out;
    // The group is marked as seen only when every waiting move was chosen and kept. With two
    // waiting and one chosen, that one gets its keeps and the mark is left out.
    bool all = true;
    for (const Move& move : waiting) {
        if (std::ranges::find(chosen, move) == chosen.end()) {
            all = false;
            continue;
        }
        auto kept = keep_succession_to(move.first, move.second);
        // Returning here also skips moved_seen, so the group still counts as having moves to
        // confirm.
        if (!kept) return std::unexpected(kept.error());
        for (WrittenKeep& k : *kept) out.push_back(std::move(k));
    }
    if (all) moved_seen(group);
    return out;
}

}  // namespace velkarond::core
