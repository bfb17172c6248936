// Settling a held space: bringing what is derived from its state (arrivals,
// the kept yes, member keys, epoch records, whether a rotation is due) back
// in line after every change. Settling never fails; file errors are logged.

#include <algorithm>
#include <set>
#include <string>

#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/state_files.hpp"

namespace velkarond::core {

namespace {

using velkaron_encoding::text::hex;

// A result that is not null points at a ref that is itself set, so callers may follow (*s)->
// without a second check.
const IdentityRef* state_in(States states, const Id& identity) {
    for (const IdentityRef& s : states) {
        if (s && s->identity == identity) return &s;
    }
    return nullptr;
}

bool contains(std::span<const Id> ids, const Id& id) { return std::ranges::find(ids, id) != ids.end(); }

// The kept yes's `present` set, when every entry where the own reach naming
// began was written by this device; otherwise none.
std::optional<std::set<std::string>> usable_kept(const Holder& holder, std::span<const Id> naming,
                                                 const Id& device) {
    // Both the kept yes and its `present` set are optional. When `naming` is empty the loop below
    // rejects nothing and the set is used as it is.
    if (!holder.kept_yes || !holder.kept_yes->present) return std::nullopt;
    for (const Id& entry : naming) {
        const auto* e = holder.space->entry(entry);
        if (!e || e->signer() != device) return std::nullopt;
    }
    return holder.kept_yes->present;
}

}  // namespace

// Sorts valid adds that are in neither set yet into `told` or `due`, working on a copy that is
// stored only if it differs. Adds are tracked by entry, so an identity added by two entries is
// judged twice. Needs an identity and an open space, which settle checks first.
void Core::settle_arrivals(const Id& space_id) {
    const Holder& holder = holders.at(space_id);
    const Space& space = *holder.space;
    const Id& me = identity->log.id();
    Arrivals next = holder.arrivals;
    if (velkaron_space::relationship::reach_of(space, me).empty()) {
        // Without a reach here nothing stays due, but `told` is kept. An add dropped from `due`
        // this way counts as fresh again once a reach exists, while a told one does not.
        next.due.clear();
    } else {
        std::vector<std::pair<Id, std::string>> fresh;
        for (const auto& [added, entry] : space.judge().valid_adds()) {
            std::string key = hex(entry);
            if (next.told.contains(key) || next.due.contains(key)) continue;
            fresh.emplace_back(added, std::move(key));
        }
        if (fresh.empty()) return;
        const std::vector<Id> naming = velkaron_space::relationship::naming_began(space, me);
        const std::vector<Id> after = space.added_after(naming);
        const std::vector<Id> strangers = not_contacts_in(space_id);
        const auto kept = usable_kept(holder, naming, keys->signing->public_key());
        for (auto& [added, key] : fresh) {
            // An add needs a look when it came after the naming, or when a usable kept set lacks
            // its entry. Without a usable set only the first test counts. It becomes due only if
            // the added identity is also a stranger; otherwise it is told for good.
            const bool check = contains(after, added) || (kept && !kept->contains(key));
            if (check && contains(strangers, added)) {
                next.due.emplace(std::move(key), hex(added));
            } else {
                next.told.insert(std::move(key));
            }
        }
    }
    if (next == holder.arrivals) return;
    keep_arrivals(space_id, std::move(next));
}

void Core::settle_kept_yes(const Id& space_id) {
    const Holder& holder = holders.at(space_id);
    if (!holder.kept_yes) return;
    // The kept yes stands only while the list is still set by the same entries it was given for; a
    // different answer from list_set_by, or this identity having left, drops it.
    const bool same = list_set_by(space_id) == holder.kept_yes->list_set_by;
    if (!same || holder.space->has_left(identity->log.id())) set_kept_yes(space_id, std::nullopt);
}

// Rebuilds the member keys, records who had which key when an epoch key was first seen, and
// compares that record with the present to decide whether a rotation is due.
void Core::settle_keys(const Id& space_id) {
    Holder& holder = holders.at(space_id);
    const Space& space = *holder.space;
    const Id& me = identity->log.id();

    std::vector<HybridPublicKey> member_keys;
    bool short_of_keys = false;
    for (const Id& member : space.validity().identities()) {
        if (member == me || space.has_left(member)) continue;
        const IdentityRef* s = state_in(states, member);
        // Only a member whose identity state is missing makes the keys short; a frozen member or
        // one without an encryption key is left out without setting the flag.
        if (!s) short_of_keys = true;
        if (!s || (*s)->frozen || !(*s)->encryption_key) continue;
        member_keys.push_back((*s)->encryption_key->key);
    }
    holder.member_keys = std::move(member_keys);
    holder.member_keys_short = short_of_keys;

    Reached present;
    for (const Id& member : space.present()) {
        const IdentityRef* s = state_in(states, member);
        if (!s) continue;
        if ((*s)->encryption_key) present.keys.emplace(hex(member), hex((*s)->encryption_key->key.fingerprint()));
        if ((*s)->frozen) present.frozen.insert(hex(member));
    }
    bool changed = false;
    for (const auto& [epoch, key] : space.keyring().iter()) {
        // An epoch already recorded keeps its old record, since try_emplace does not overwrite.
        // Overwriting it with the present would hide the key changes looked for below.
        if (holder.epochs.try_emplace(hex(epoch), present).second) changed = true;
    }
    bool key_ok = true;
    if (const auto& current = space.epoch()) {
        if (auto r = holder.epochs.find(hex(current->epoch)); r != holder.epochs.end()) {
            Reached& reached = r->second;
            std::set<std::string> added;
            for (const Id& a : space.added_since_epoch()) added.insert(hex(a));
            for (const auto& [member, fingerprint] : present.keys) {
                if (reached.keys.contains(member)) continue;
                // A member who was added since the epoch began is entered into its record late.
                // One who has a key now, is not in the record and was not added since makes a
                // rotation due instead.
                if (added.contains(member)) {
                    reached.keys.emplace(member, fingerprint);
                    changed = true;
                } else {
                    key_ok = false;
                }
            }
            for (const auto& [member, fingerprint] : present.keys) {
                if (present.frozen.contains(member)) continue;
                auto k = reached.keys.find(member);
                // A key replaced since the record counts: recorded fingerprint "a1" against "b2"
                // now clears key_ok. Frozen members are left to the next loop, which reacts only
                // if they were not yet frozen in the record.
                if (k != reached.keys.end() && k->second != fingerprint) key_ok = false;
            }
            for (const std::string& member : present.frozen) {
                if (!reached.frozen.contains(member)) key_ok = false;
            }
        }
    }
    if (changed) {
        holder.changes += 1;
        write_epochs(*ops, holder);
    }

    bool due = space.left_since_epoch() || !key_ok || space.added_beside_epoch();
    if (!due) {
        // An epoch this identity started itself is not questioned. For another starter, having
        // left or being frozen is enough; if their state is unknown, only having left counts.
        if (const auto started = space.epoch_started_by(); started && started->second != me) {
            const IdentityRef* s = state_in(states, started->second);
            due = space.has_left(started->second) || (s && (*s)->frozen);
        }
    }
    holder.rotation_due_flag = due;
}

void Core::settle(const Id& space_id) {
    auto it = holders.find(space_id);
    if (it != holders.end() && it->second.unsaved && identity) {
        auto again = Holder::open(paths, space_id, identity->key_pairs, states, *ops);
        if (again) {
            // The reopened holder takes over the old count plus one, so the replacement shows as a
            // change and the count does not fall back. If reopening fails, the old holder stays
            // and is settled below.
            again->changes = it->second.changes + 1;
            it->second = std::move(*again);
            note_kind(space_id);
        } else {
            logger("velkarond::core")
                .error("space {}: an entry could not be saved, and the space could not be read again: {}",
                       short_(space_id), again.error().message());
        }
    }
    // Tested after the reopening, because the holder may have been replaced by one without an open
    // space.
    if (!identity || it == holders.end() || !it->second.space) return;
    // Arrivals go first: they consult the kept yes, which the next step may drop.
    settle_arrivals(space_id);
    settle_kept_yes(space_id);
    settle_keys(space_id);
}

void Core::judge_all() {
    for (auto& [id, holder] : holders) {
        if (holder.space) {
            // The new identity states must be in the space before settle, which reads its adds and
            // validity. A holder without an open space is still settled, since an unsaved one may
            // be reopened there.
            holder.space->set_identities(states);
            holder.changes += 1;
        }
        settle(id);
    }
}

}  // namespace velkarond::core
