// Epochs: adding members with the current epoch key, rotating to a fresh key that carries the
// latest older ones, and the questions a writer asks of the current epoch.

#include <algorithm>
#include <limits>
#include <utility>

#include "space/space.hpp"

namespace velkaron_space::space {

using velkaron_crypto::seal::Sealed;

// Without heads there is no parent for a new entry, and an ending seen from all heads together
// closes the space to further writing. Both add_members and rotate_entry ask this before they
// write.
Result<void> Space::may_build() const {
    if (heads_.empty())
        return std::unexpected(Error::not_allowed("nothing valid here to build on"));
    if (judge_.closes(dag_, heads()))
        return std::unexpected(Error::not_allowed("the space has ended"));
    return {};
}

// Keeps the current epoch: the entry is sealed with its key, and only the newcomers get a wrap of
// it. The add ops come before the caller's own.
Result<SealedEntry> Space::add_members(const IdentityLog& log, const SigningKey& key,
                                       std::span<const NewMember> members, Ops ops,
                                       std::optional<std::uint64_t> time) {
    Ops all;
    all.reserve(members.size() + ops.size());
    for (const NewMember& m : members) {
        // The op holds 32 bits; a wider role would be written as another one.
        if (m.role > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(Error::not_allowed("the role is out of range"));
        all.push_back(SpaceOp::add_member(m.identity, static_cast<std::uint32_t>(m.role)));
    }
    for (SpaceOp& op : ops) all.push_back(std::move(op));
    ops.clear();

    if (auto ok = may_build(); !ok) return std::unexpected(std::move(ok.error()));
    const EpochKey* current = epoch_ ? keyring_.get(epoch_->epoch) : nullptr;
    if (!current) return std::unexpected(Error::no_epoch_key());
    // Copied, so that no pointer into the keyring is held while the entry is written.
    const EpochKey epoch_key = *current;

    std::vector<Sealed> wraps;
    wraps.reserve(members.size());
    for (const NewMember& m : members) wraps.push_back(epoch_key.wrap(m.key));
    auto written =
        finish_write(log, key, heads(), std::move(all), time, epoch_key, std::move(wraps));
    if (!written) return std::unexpected(std::move(written.error()));
    return std::move(written->sealed);
}

// Starts a new epoch for the given recipients; anyone left out gets no wrap of the fresh key. The
// rotate op carries the keys of the latest epochs before it, which may be several when rotations
// happened side by side.
Result<Rotation> Space::rotate_entry(const IdentityLog& log, const SigningKey& key,
                                     std::span<const HybridPublicKey> recipients, Ops ops,
                                     std::optional<std::uint64_t> time) {
    EpochKey fresh = EpochKey::generate();
    if (auto ok = may_build(); !ok) return std::unexpected(std::move(ok.error()));

    // The latest valid epoch starts at or behind the heads. Nothing behind a valid start can be
    // a latest one, so the walk stops there; the pairwise filter settles the rest.
    std::vector<Id32> starts;
    {
        std::vector<Id32> stack(heads_.begin(), heads_.end());
        IdSet seen;
        while (!stack.empty()) {
            const Id32 x = stack.back();
            stack.pop_back();
            if (!seen.insert(x).second) continue;
            const auto* node = dag_.node(x);
            if (!node) continue;
            // An epoch start that is not valid is walked through like any other entry, so the
            // valid one behind it is still found.
            if (judge_.validity().is_valid(x) && node->entry.starts_epoch()) {
                starts.push_back(x);
                continue;
            }
            for (const Id32& p : node->parents()) stack.push_back(p);
        }
    }
    std::vector<EpochKey> carried;
    for (const Id32& s : starts) {
        // Two heads can lead to starts of which one lies behind the other. If one branch stops at
        // B and another reaches A, and B was built on A, both are collected; A reaches B and is
        // dropped, so only B's key is carried.
        const bool behind =
            std::ranges::any_of(starts, [&](const Id32& other) { return dag_.reaches(s, other); });
        if (behind) continue;
        // A latest epoch whose key is not held here is left out, and the rotation goes ahead
        // without it.
        if (const EpochKey* k = keyring_.get(dag_.get(s)->epoch())) carried.push_back(*k);
    }

    std::vector<Sealed> wraps;
    wraps.reserve(recipients.size());
    for (const HybridPublicKey& r : recipients) wraps.push_back(fresh.wrap(r));
    ops.push_back(SpaceOp::rotate(carried));
    carried.clear();

    auto written = finish_write(log, key, heads(), std::move(ops), time, fresh, std::move(wraps));
    if (!written) return std::unexpected(std::move(written.error()));
    // The fresh key joins the keyring only once the entry has been written, so a failed rotation
    // leaves none behind.
    keyring_.add(fresh);
    return Rotation{std::move(written->sealed), written->id, std::move(fresh)};
}

Result<std::pair<SealedEntry, EpochKey>> Space::rotate(const IdentityLog& log,
                                                       const SigningKey& key,
                                                       std::span<const HybridPublicKey> recipients,
                                                       Ops ops, std::optional<std::uint64_t> time) {
    auto r = rotate_entry(log, key, recipients, std::move(ops), time);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair<SealedEntry, EpochKey>{std::move(r->sealed), std::move(r->key)};
}

std::optional<std::pair<Id32, Id32>> Space::epoch_started_by() const {
    if (!epoch_) return std::nullopt;
    const SpaceEntry* e = dag_.get(epoch_->entry);
    if (!e) return std::nullopt;
    return std::pair{epoch_->entry, e->author()};
}

// Tells whether someone's leave is not yet covered by a rotation. A leave behind the epoch's start
// was there when the key was made. One written after it, or beside it, was not, and the person
// leaving may hold the current key.
bool Space::left_since_epoch() const {
    if (!epoch_) return false;
    for (const auto& [identity, leave] : judge_.standing_leaves(dag_))
        if (!dag_.reaches(leave, epoch_->entry)) return true;
    return false;
}

// Lists identities added by the epoch's starting entry or by entries built on it, sorted and each
// once. Adds written beside the start are not included; added_beside_epoch looks for those.
std::vector<Id32> Space::added_since_epoch() const {
    std::vector<Id32> out;
    if (!epoch_) return out;
    const Id32& start = epoch_->entry;
    for (const auto& [identity, add] : judge_.valid_adds())
        if (add == start || dag_.reaches(start, add)) out.push_back(identity);
    // When the genesis started the epoch, the identities the judge knows of count as added since.
    if (start == id_)
        for (const Id32& member : judge_.validity().identities()) out.push_back(member);
    // Sorting must come first, as unique only drops neighbours.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Looks for a member whose add the current rotation did not see. If a rotation to a new epoch and
// an add under the old one are written side by side, the add is neither in the start nor behind it
// and names another epoch, so this returns true. Members who have left since do not count.
bool Space::added_beside_epoch() const {
    if (!epoch_) return false;
    const Id32& start = epoch_->entry;
    for (const auto& [identity, add] : judge_.valid_adds()) {
        const SpaceEntry* e = dag_.get(add);
        if (!e || e->epoch() == epoch_->epoch || add == start || dag_.reaches(add, start)) continue;
        if (!judge_.has_left(dag_, identity)) return true;
    }
    return false;
}

// False only when the epoch's wraps are at hand and none opens with this key pair. With no epoch,
// or no wraps to look at, the answer is true because nothing shows the pair was left out.
bool Space::epoch_wrapped_for(const HybridKeyPair& key_pair) const {
    if (!epoch_) return true;
    const Held* held = sealed_.find(dag_, epoch_->entry);
    // Forms with wraps stay in memory: one let go of has none.
    if (!held || !held->memory || !held->memory->wraps()) return true;
    auto key = EpochKey::open_wraps(*held->memory->wraps(), epoch_->epoch,
                                    std::span<const HybridKeyPair>(&key_pair, 1));
    return key.has_value();
}

}  // namespace velkaron_space::space
