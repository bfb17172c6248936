// Carrying this device's own work over to a successor: the entries its
// cut left behind, written again once each, also across a crash between
// writing a copy and noting it.

#include "encoding/text.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace succession_ops = velkaron_space::succession;
using velkaron_encoding::text::hex;

namespace {

// The entry a copy stands for: the source the space's posted notes name, or the entry itself.
Id source_of(const Holder& holder, const Id& entry) {
    // A copy may itself be carried on. If C was written as the copy of S, the source of C is S, so
    // the next successor recognises the work under its first id. A note that does not parse as an
    // id falls back to the entry.
    auto it = holder.notes.posted.find(hex(entry));
    if (it == holder.notes.posted.end()) return entry;
    return hex32(it->second).value_or(entry);
}

}  // namespace

// The ids the predecessor had accepted at the cut, which the successor therefore already has. An
// empty optional means this cannot be told now, for instance because the predecessor is not open;
// that is different from an empty set, and it is not cached, so a later call tries again.
std::optional<HashIds> Core::carried_into(const Id& space_id) {
    auto it = holders.find(space_id);
    if (it == holders.end()) return std::nullopt;
    Holder& h = it->second;
    if (h.carried) return h.carried;
    if (!h.space) return std::nullopt;
    const auto& part = h.space->succession();
    if (!part || !part->predecessor) return std::nullopt;
    const Space* old_space = open_in(holders, *part->predecessor);
    if (!old_space) return std::nullopt;
    const succession_ops::Logs logs{identity ? &identity->log : nullptr,
                                    [this](const Id& who) { return log_of(who); }};
    // The cut is judged with the identity states that the succession names, not with whatever the
    // logs say today.
    auto pinned = succession_ops::pinned_states(part->judged_with, logs);
    if (!pinned) return std::nullopt;
    std::vector<Id> member_ids;
    for (const auto& [who, role] : succession_ops::genesis_members(*h.space)) member_ids.push_back(who);
    auto at_cut = old_space->state_at(part->cut, *pinned, member_ids);
    if (!at_cut) return std::nullopt;
    HashIds accepted;
    for (const Id& id : at_cut->accepted()) accepted.insert(id);
    h.carried = accepted;
    return accepted;
}

// Pairs of a space and an entry in it that this device wrote and that space_id does not yet have.
// It looks through the predecessor and through other held spaces that come from the same
// predecessor or from space_id itself and whose current space is space_id.
std::vector<std::pair<Id, Id>> Core::uncarried(const Id& space_id) {
    if (!identity) return {};
    const Space* a = open_in(holders, space_id);
    if (!a) return {};
    const auto& part = a->succession();
    const std::optional<Id> p = predecessor_of(*a);
    std::vector<Id> examined;
    if (p && !part->flag && open_in(holders, *p)) examined.push_back(*p);
    for (const auto& [id, holder] : holders) {
        if (id == space_id || !holder.space) continue;
        auto named = predecessor_of(*holder.space);
        // Without a predecessor p is empty and equals no id, so only spaces that name space_id
        // itself remain.
        if (!named || (*named != space_id && *named != p)) continue;
        if (current(id) == space_id) examined.push_back(id);
    }
    if (examined.empty()) return {};
    HashIds carried;
    if (p) {
        auto got = carried_into(space_id);
        // Without knowing what was carried, entries the successor already has could be taken for
        // missing and written twice, so nothing is reported.
        if (!got) return {};
        carried = std::move(*got);
    }
    const Holder& target = holders.at(space_id);
    std::set<std::string> posted_sources;
    for (const auto& [copy, source] : target.notes.posted) posted_sources.insert(source);
    const Id& me = identity->log.id();
    const Id mine = keys->device.signing.public_key();
    std::vector<std::pair<Id, Id>> out;
    for (const Id& x : examined) {
        const Holder& holder = holders.at(x);
        const Space& space = *holder.space;
        for (const Id& r : space.graph().sequence()) {
            // The entry whose id is the space's own is not work to carry.
            if (r == x || !space.validity().is_valid(r)) continue;
            const auto* e = space.entry(r);
            // Another device of the same identity signs with its own key, so its entries are left
            // to it.
            if (!e || e->author() != me || e->signer() != mine || !e->space()) continue;
            if (!space.state().is_accepted(r) || holder.notes.not_work.contains(hex(r))) continue;
            if (!succession_ops::has_work(*e)) continue;
            const Id source = source_of(holder, r);
            // Work is already there in three ways: the source itself is in the target, it was
            // accepted at the cut, or a posted note names it. The pair keeps r, the entry to read,
            // not the source.
            if (target.space->entry(source) || carried.contains(source) || posted_sources.contains(hex(source))) continue;
            out.emplace_back(x, r);
        }
    }
    return out;
}

// Returns the bytes of the entries written in this call. An error part way leaves the earlier
// copies written and noted, so a later call goes on with the rest.
Result<std::vector<Bytes>> Core::send_again(const Id& space_id) {
    if (!identity) return std::unexpected(Error("no identity"));
    if (!open_in(holders, space_id)) return std::unexpected(Error("that space is not open here"));
    const Id& me = identity->log.id();
    const auto role = open_in(holders, space_id)->role_of(me);
    if (!role || *role == 0) return std::unexpected(Error("your role there no longer lets you write"));
    const Id mine = keys->device.signing.public_key();
    std::vector<Bytes> out;
    for (const auto& [x, r] : uncarried(space_id)) {
        const Space* from = open_in(holders, x);
        Holder& target = holders.at(space_id);
        if (!from || !target.space) continue;
        const std::string h = hex(source_of(holders.at(x), r));
        if (auto pending = target.notes.pending.find(h); pending != target.notes.pending.end()) {
            // A copy written before a crash that kept it out of `posted`.
            std::optional<Id> copy;
            for (const Id& e_id : target.space->graph().sequence()) {
                const auto* e = target.space->entry(e_id);
                if (!e || e->author() != me || e->signer() != mine) continue;
                const std::span<const SpaceOp> ops_ = e->ops();
                // Hashes the beginnings of the entry's operations, from none to all: 3 operations
                // give up to 4 hashes. A copy is thus found even if further operations follow the
                // noted ones. If none matches, the write never happened and the entry is sent
                // below.
                for (std::size_t k = 0; k <= ops_.size() && !copy; ++k) {
                    if (ops_hash(ops_.first(k)) == pending->second) copy = e_id;
                }
                if (copy) break;
            }
            if (copy) {
                target.notes.posted[hex(*copy)] = h;
                target.notes.pending.erase(h);
                target.save_notes();
                continue;
            }
        }
        auto again = succession_ops::send_again(*from, r, *target.space);
        if (!again || again->empty()) {
            // Nothing in it can be sent to the target. Noting the source as posted under its own
            // id keeps uncarried from offering it again.
            target.notes.posted[h] = h;
            target.save_notes();
            continue;
        }
        // The copy is noted as pending on disk before it is written: without
        // that note a crash after the write would have it written twice.
        target.notes.pending[h] = ops_hash(*again);
        if (auto saved = target.notes_to_save().write_checked(); !saved) {
            // Nothing has been written yet, so the note is taken back in memory as well.
            target.notes.pending.erase(h);
            return std::unexpected(saved.error());
        }
        auto written = target.write_one(*identity, *keys, std::move(*again));
        // The pending note stays after a failed write; the next call looks for a copy and writes
        // again only if there is none.
        if (!written) {
            settle(space_id);
            return std::unexpected(written.error());
        }
        target.notes.posted[hex(written->id)] = h;
        target.notes.pending.erase(h);
        target.save_notes();
        settle(space_id);
        out.push_back(std::move(written->bytes));
    }
    count_uncarried();
    return out;
}

// Counts anew for each held space what still waits to be carried. One count goes to one of two
// places: 3 entries with a role other than 0 are held_back 3 and not_sendable 0; with role 0 or no
// role it is the reverse.
void Core::count_uncarried() {
    std::vector<Id> ids;
    for (const auto& [id, holder] : holders) ids.push_back(id);
    for (const Id& s : ids) {
        const Space* space = open_in(holders, s);
        std::uint64_t n = 0;
        // A space that is closed, ended or replaced by a successor counts 0, as its work belongs
        // in the current space.
        if (space && !space->ended() && current(s) == s) n = uncarried(s).size();
        Holder& h = holders.at(s);
        std::optional<std::uint64_t> role;
        if (identity && space) role = space->role_of(identity->log.id());
        const bool writes = role && *role != 0;
        h.held_back = writes ? n : 0;
        h.not_sendable = writes ? 0 : n;
    }
}

// Gives the figure of the last count_uncarried, not a fresh count; a space that is not held gives
// 0.
std::uint64_t Core::held_back(const Id& space_id) const {
    auto it = holders.find(space_id);
    return it == holders.end() ? 0 : it->second.held_back;
}

std::uint64_t Core::not_sendable(const Id& space_id) const {
    auto it = holders.find(space_id);
    return it == holders.end() ? 0 : it->second.not_sendable;
}

}  // namespace velkarond::core
