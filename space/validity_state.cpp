// The judge: new identity states, judging again, the member list, and confirming entries of
// removed keys by vouching and keeping.

#include <algorithm>

#include "space/error.hpp"
#include "space/validity.hpp"

namespace velkaron_space::validity {

using error::broken_invariant;

namespace {

// Two evaluated states of one identity are the same state.
template <class S>
bool same_state(const S& a, const S& b) {
    // Saves comparing every field when both references name one object.
    if (&a == &b) return true;
    // The choice depends on the template parameter: the branch not taken is discarded, so a state
    // type without operator== still compiles.
    if constexpr (requires { a == b; }) {
        return a == b;
    } else {
        // A field left out here would make set_state treat a state that differs only in that field
        // as already installed, and nothing would be judged again.
        return a.identity == b.identity && a.effective_at == b.effective_at &&
               a.removed == b.removed && a.removed_at == b.removed_at && a.valid == b.valid &&
               a.in_effect == b.in_effect && a.current_policy == b.current_policy &&
               a.keys == b.keys && a.roots == b.roots && a.encryption_key == b.encryption_key &&
               a.frozen == b.frozen && a.contested == b.contested &&
               a.newer_protocol == b.newer_protocol;
    }
}

// Up to this many checks are made one by one with graph.reaches; beyond it a single ancestor set
// is built and looked up instead.
constexpr std::size_t PAIRWISE_LIMIT = 16;

}  // namespace

// ---- new identity states ----

std::vector<Id32> Judge::set_state(const Graph& graph, StateRef state) {
    if (!state) return {};
    const Id32 identity = state->identity;
    // An equal state cannot change any outcome, so the whole pass over the author's entries is
    // skipped.
    if (auto old = states_.find(identity); old != states_.end() && same_state(*old->second, *state))
        return {};
    // Stored before the check for entries, so that a state which comes ahead of its author's first
    // entry is kept.
    states_[identity] = state;
    auto authored = by_author_.find(identity);
    if (authored == by_author_.end() || authored->second.empty()) return {};
    const IdentityState& s = *state;
    const auto mine = authored_by(authored->second);

    // Every effective entry is in exactly one of two places: good, or waiting in removed under its
    // signing key. Entries whose signer is not effective at the state they cite are in neither,
    // and end up uncounted and not pending.
    IdSet effective;
    IdSet good;
    KeyWaits removed;
    for (const Id32& id : mine) {
        const SpaceEntry& e = judged(graph, id);
        if (!s.is_effective_at(e.signer(), e.cites())) continue;
        effective.insert(id);
        if (s.is_removed(e.signer()))
            removed[e.signer()].insert(id);
        else
            good.insert(id);
    }

    // Confirm to a fixed point: vouchers and keeps among the good entries.
    for (bool moved = true; moved;) {
        // An entry confirmed in one round can vouch for entries of another removed key in the
        // next. Say y, signed by K1, is confirmed and has z, signed by K2, in its past: y can then
        // confirm z. Entries only move from removed to good, so the loop ends.
        moved = false;
        // The keys are copied because the body erases from the map that would otherwise be walked.
        std::vector<Id32> keys;
        for (const auto& [key, ids] : removed) keys.push_back(key);
        for (const Id32& key : keys) {
            auto waiting = removed.find(key);
            if (waiting == removed.end()) broken_invariant("a key that waits");
            std::vector<Id32> voucher_parents;
            std::vector<Id32> kept_heads;
            for (const Id32& g : good) {
                const SpaceEntry& ge = judged(graph, g);
                // A key never confirms its own entries, neither by vouching nor by keeping.
                if (ge.signer() == key) continue;
                // Only an entry citing a state in which the key was not yet removed vouches for
                // what it builds on. Keeps, read below, are not bound by this.
                if (!s.is_removed_at(key, ge.cites()))
                    voucher_parents.insert(voucher_parents.end(), ge.parents().begin(),
                                           ge.parents().end());
                const Info& gi = info_of(g);
                if (!gi.marked) continue;
                for (const Keep& keep : gi.marked->keeps)
                    if (keep.device == key)
                        kept_heads.insert(kept_heads.end(), keep.heads.begin(), keep.heads.end());
            }
            if (voucher_parents.empty() && kept_heads.empty()) continue;
            const IdSet vouched = graph.ancestors_of(voucher_parents);
            const IdSet kept = graph.ancestors_of(kept_heads);
            std::vector<Id32> now_good;
            // A keep confirms a succession, vouching alone does not. The ids are gathered first
            // because the next loop erases from the set walked here.
            for (const Id32& y : waiting->second)
                if (kept.contains(y) || (!info_of(y).succession && vouched.contains(y)))
                    now_good.push_back(y);
            for (const Id32& y : now_good) {
                waiting->second.erase(y);
                good.insert(y);
                moved = true;
            }
            // Keys with nothing left are dropped, so an empty map below means that nothing of this
            // identity waits.
            if (waiting->second.empty()) removed.erase(waiting);
        }
    }

    std::vector<Id32> changed;
    for (const Id32& id : mine) {
        Info& info = info_of(id);
        // Recorded apart from counted: an entry that is effective but not counted is what makes it
        // pending.
        info.effective = effective.contains(id);
        if (good.contains(id)) {
            if (!info.counted) changed.push_back(id);
            info.counted = true;
            pending_.erase(id);
        } else {
            if (info.counted) changed.push_back(id);
            info.counted = false;
            if (info.effective)
                pending_.insert(id);
            else
                pending_.erase(id);
        }
    }
    if (removed.empty())
        waiting_.erase(identity);
    else
        waiting_[identity] = std::move(removed);
    // All counted flags must be final by now, since rejudge reads the genesis's flag to decide
    // whether the space stands.
    return rejudge(graph, std::move(changed));
}

// ---- judging again ----

std::vector<Id32> Judge::rejudge(const Graph& graph, std::vector<Id32> ids) {
    if (ids.empty()) return {};
    IdSet touched(ids.begin(), ids.end());
    bool every = false;
    bool members_dirty = false;
    // Whether the genesis stands follows from its counted flag alone. A flip bears on every
    // verdict, so then all entries are judged again and the member list is rebuilt.
    if (genesis_ && genesis_->valid && !entry_index_.empty()) {
        const Info* g = info(genesis_->id);
        const bool stands = g && g->counted;
        if (stands != genesis_stands_) {
            genesis_stands_ = stands;
            every = true;
            members_dirty = true;
        }
    } else if (genesis_stands_) {
        genesis_stands_ = false;
        every = true;
        members_dirty = true;
    }

    // Entries come after their parents, so nothing ahead of the earliest touched entry can be
    // affected. With touched entries at positions 7 and 12 the walk starts at 7. If none is in the
    // graph, it does not run at all.
    const auto& sequence = graph.sequence();
    std::size_t start = sequence.size();
    if (every) {
        start = 0;
    } else {
        for (const Id32& id : touched)
            if (auto p = graph.position(id)) start = std::min<std::size_t>(start, *p);
    }

    // Numbers of entries whose outcome changed in this walk. A later entry with one of them in its
    // past is judged again, which carries a change onward in one pass.
    Bits dirty;
    std::vector<Id32> result;
    for (std::size_t p = start; p < sequence.size(); ++p) {
        const Id32& id = sequence[p];
        Info* found = find_info(id);
        if (!found) continue;
        const bool was_touched = touched.erase(id) > 0;
        const bool again =
            was_touched || every || (dirty.has_chunks() && found->past->intersects(dirty));
        if (!again) {
            // Once the last touched entry is behind and nothing became dirty, no later verdict can
            // change. In the example above the walk stops at 13.
            if (touched.empty() && !dirty.has_chunks()) break;
            continue;
        }
        const bool closes = named_now(graph, id);
        const bool valid = valid_now(graph, id);
        Info& info = *found;
        // Both comparisons must come before the record is overwritten, or no change would be seen.
        const bool valid_changed = valid != info.valid;
        const bool closes_changed = closes != info.closes;
        info.closes = closes;
        set_valid(info, valid);
        // Only flips of validity are reported; a change in closes alone is passed on through dirty
        // but not returned.
        if (valid_changed) result.push_back(id);
        // What makes an entry dirty depends on what it does: adds matter through validity,
        // successions through closes, and an entry with both through either. The member list
        // depends on valid adds only.
        if (info.number) {
            const bool adds = info.marked && !info.marked->adds.empty();
            const bool succeeds = info.marked && !info.marked->successors.empty();
            if (adds && !succeeds) {
                if (valid_changed) {
                    dirty.set(*info.number);
                    members_dirty = true;
                }
            } else if (succeeds && !adds) {
                if (closes_changed) dirty.set(*info.number);
            } else if (adds && succeeds) {
                if (valid_changed || closes_changed) dirty.set(*info.number);
                if (valid_changed) members_dirty = true;
            }
        }
    }
    // Done once after the walk, when every add has its final verdict.
    if (members_dirty) refresh_members();
    return result;
}

// The ordered set gives members_ its ascending order and drops repeated pairs. Leaves play no part
// here: a pair stays while the genesis or a valid add gives it. If the genesis does not stand, the
// list becomes empty.
void Judge::refresh_members() {
    std::set<std::pair<Id32, std::uint64_t>> members;
    if (genesis_ && genesis_stands_) {
        members.insert(genesis_->members.begin(), genesis_->members.end());
        for (const auto& [identity, list] : adds_)
            for (const auto& [number, role] : list)
                if (numbered_info(number).valid) members.emplace(identity, role);
    }
    members_.assign(members.begin(), members.end());
}

// ---- confirming entries ----

void Judge::count(const Id32& id, const Id32& author, const Id32& signer) {
    // Only the bookkeeping changes here; the verdict stays as it was until the entry is judged.
    info_of(id).counted = true;
    if (auto w = waiting_.find(author); w != waiting_.end()) {
        if (auto k = w->second.find(signer); k != w->second.end()) {
            k->second.erase(id);
            // Empty sets and maps are removed because vouch_from and keep_from take an empty
            // waiting_ to mean there is nothing to do.
            if (k->second.empty()) w->second.erase(k);
        }
        if (w->second.empty()) waiting_.erase(w);
    }
    pending_.erase(id);
}

void Judge::vouch_from(const Graph& graph, const Id32& id, std::vector<Id32>& confirmed) {
    // Vouching and keeping only ever confirm waiting entries.
    if (waiting_.empty()) return;
    // Each newly confirmed entry joins the work list, as it may vouch or keep in turn. An entry
    // that counts is not confirmed again, so the list runs dry. The starting id is not checked for
    // counting.
    std::vector<Id32> work{id};
    while (!work.empty()) {
        const Id32 v = work.back();
        work.pop_back();
        const std::size_t before = confirmed.size();
        const SpaceEntry* ve = graph.get(v);
        if (ve) {
            const Id32 author = ve->author();
            auto w = waiting_.find(author);
            auto st = states_.find(author);
            if (w != waiting_.end() && st != states_.end()) {
                std::size_t total = 0;
                for (const auto& [key, ids] : w->second) total += ids.size();
                std::optional<IdSet> past;
                // With 16 waiting entries in all, each is checked by itself; with 17, the past of
                // v is built once.
                if (total > PAIRWISE_LIMIT) past = graph.ancestors(v);
                // Matches are gathered first because count erases from the very sets being walked,
                // and may remove the author's whole map, leaving w unusable.
                std::vector<std::pair<Id32, Id32>> collected;
                for (const auto& [key, ids] : w->second) {
                    if (key == ve->signer() || ids.empty() ||
                        st->second->is_removed_at(key, ve->cites()))
                        continue;
                    for (const Id32& x : ids) {
                        // Vouching does not confirm a succession; it needs a keep.
                        if (info_of(x).succession) continue;
                        if (past ? past->contains(x) : graph.reaches(x, v))
                            collected.emplace_back(x, key);
                    }
                }
                for (const auto& [x, key] : collected) {
                    if (info_of(x).counted) continue;
                    count(x, author, key);
                    confirmed.push_back(x);
                }
            }
        }
        keep_from(graph, v, std::nullopt, confirmed);
        for (std::size_t j = before; j < confirmed.size(); ++j) work.push_back(confirmed[j]);
    }
}

// With a head given, only keeps naming that head are tried; without one, every head the graph
// holds is. Confirmed entries are appended but not followed further here, which is left to
// vouch_from.
void Judge::keep_from(const Graph& graph, const Id32& keeper, const std::optional<Id32>& head,
                      std::vector<Id32>& confirmed) {
    if (waiting_.empty()) return;
    const Info* ki = info(keeper);
    if (!ki || !ki->marked || ki->marked->keeps.empty()) return;
    const SpaceEntry* ke = graph.get(keeper);
    if (!ke) return;
    const Id32 author = ke->author();
    auto w = waiting_.find(author);
    if (w == waiting_.end()) return;
    std::vector<std::pair<Id32, Id32>> collected;
    for (const Keep& keep : ki->marked->keeps) {
        if (keep.device == ke->signer()) continue;
        auto s = w->second.find(keep.device);
        if (s == w->second.end()) continue;
        std::vector<Id32> heads;
        for (const Id32& h : keep.heads)
            if (graph.contains(h) && (!head || h == *head)) heads.push_back(h);
        if (heads.empty()) continue;
        // The cost is waiting entries times heads: 4 entries and 4 heads make 16 checks, 5 and 4
        // make 20 and use the ancestor set. Both ways also confirm a waiting entry that is itself
        // a head.
        if (s->second.size() * heads.size() <= PAIRWISE_LIMIT) {
            for (const Id32& x : s->second)
                if (std::ranges::any_of(
                        heads, [&](const Id32& h) { return x == h || graph.reaches(x, h); }))
                    collected.emplace_back(x, keep.device);
        } else {
            const IdSet kept = graph.ancestors_of(heads);
            for (const Id32& x : s->second)
                if (kept.contains(x)) collected.emplace_back(x, keep.device);
        }
    }
    for (const auto& [x, key] : collected) {
        // Two keeps for the same device can gather one entry twice; the second is skipped so that
        // it is reported once.
        if (info_of(x).counted) continue;
        count(x, author, key);
        confirmed.push_back(x);
    }
}

}  // namespace velkaron_space::validity
