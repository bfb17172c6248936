// Following the successors of held spaces: finding and judging a
// successor's genesis, checking its cut, opening it here, and the notes
// that a pass keeps about what it could not follow.

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "space/group.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/private_write.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace fops = velkaron_platform::file_ops;
namespace succession_ops = velkaron_space::succession;
using velkaron_space::entry::Keyring;
using velkaron_space::entry::SpaceOpBody;
using Verdict = succession_ops::Verdict;

namespace {

// Following one space can open a successor that has itself ended, so follow runs again until a
// pass follows nothing, or this many passes are done.
constexpr int pass_bound = 16;
constexpr std::string_view mismatch = "it has ended, and what was put in its place does not match it: ";
// Must stay the opening words of check_cut's temporary errors. If the two drift apart, a check
// that only lacks entries is taken as a final mismatch, and check_unchecked would then close the
// space.
constexpr std::string_view not_yet = "it cannot be checked yet";

// Appends the number as eight bytes, lowest first: 258 becomes 2, 1 and six zeros. The fixed width
// keeps neighbouring numbers in the hashed input from running together.
void put_u64(Bytes& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

std::string mismatch_of(std::string_view why) {
    std::string out(mismatch);
    out += why;
    return out;
}

}  // namespace

// Turns a verdict into the reason shown for not following. Nothing returned means that the
// successor may be followed, which holds for Member alone.
std::optional<std::string> follow_refusal(const Verdict& verdict) {
    switch (verdict.kind) {
        case Verdict::Kind::Member:
            return std::nullopt;
        case Verdict::Kind::NotMember:
            return "you were left out of what took its place";
        case Verdict::Kind::HandedOn:
            return "its owner handed it on to someone else";
        case Verdict::Kind::OwnerFrozen:
            return "it was moved by an owner whose identity is frozen, and is not followed";
        case Verdict::Kind::Refused:
            return mismatch_of(verdict.reason);
        case Verdict::Kind::NoOwner:
            return "its members proposed to start it afresh";
    }
    // Reached only by a kind that the switch does not list. It counts as a mismatch, so an
    // unexpected verdict is never followed.
    return mismatch_of(verdict.reason);
}

// Hashes a summary of what a follow attempt depends on: the successor's id, how many ids both
// spaces hold, and the sizes of the identity logs. While the key stays the same, try_follow does
// not repeat an attempt it has refused. Anything new that can change the outcome of an attempt has
// to be added here, or the old refusal will stand.
Id Core::follow_key(const Id& old_id, const Id& successor) const {
    Bytes input(successor.begin(), successor.end());
    if (auto it = holders.find(old_id); it != holders.end()) put_u64(input, it->second.ids.size());
    if (auto it = holders.find(successor); it != holders.end()) put_u64(input, it->second.ids.size());
    if (identity) put_u64(input, identity->log.dag().size());
    for (const auto& [who, other] : others) {
        input.insert(input.end(), who.begin(), who.end());
        put_u64(input, other.log.dag().size());
        put_u64(input, other.log.heads().size());
    }
    return velkaron_crypto::derive::hash(input);
}

namespace {

// Whether the owner's identity, as this core judges it, is frozen.
bool frozen_owner(const Space& space, std::span<const IdentityRef> states) {
    // A space without an owner, or an owner whose state is not among those given, counts as not
    // frozen.
    const auto owner = space.owner();
    if (!owner) return false;
    for (const IdentityRef& s : states) {
        if (s && s->identity == *owner) return s->frozen;
    }
    return false;
}

}  // namespace

// Has three outcomes. An error means that the attempt broke off, an empty optional that nothing
// was followed, and a list that the successor is now followed, even if the list is empty because
// the account needed no entry. The steps run from finding the genesis, through the verdict and the
// cut check, to writing files and opening the space, so a refused successor leaves no folder or
// state behind.
Result<std::optional<std::vector<SpaceEntries>>> Core::try_follow(velkaron_blob::store::ObjectStore& store,
                                                                  const Id& old_id) {
    using Outcome = std::optional<std::vector<SpaceEntries>>;
    if (!identity) return Outcome{};
    auto old_it = holders.find(old_id);
    if (old_it == holders.end() || !old_it->second.space) return Outcome{};
    const auto next = old_it->second.space->successor();
    if (!next) return Outcome{};
    const Id new_id = *next;
    // The account space, the files space and declined spaces are left alone here, with no verdict
    // noted.
    if (account_id() == old_id || files_id() == old_id || is_declined(old_id)) return Outcome{};
    // A successor opened without the initial state its start names is not
    // followed yet: following is what brings that state here.
    if (open_in(holders, new_id) && !awaits_initial(new_id)) return Outcome{};
    const Id key = follow_key(old_id, new_id);
    Holder& old_holder = old_it->second;
    // The key is stored by refuse alone. An attempt that ended in an error, such as a failed
    // write, is therefore tried again at the next call, and a successful one is stopped by the
    // check for an open successor above.
    if (old_holder.last_follow_key == key) return Outcome{};

    const Id& me = identity->log.id();
    const std::vector<velkaron_identity::log::HybridKeyPair> pairs = identity->key_pairs;
    // Holds pointers into the foreign and waiting lists, so neither list may change until the loop
    // below is done.
    std::vector<const SealedEntry*> candidates;
    for (const SealedEntry& s : old_holder.foreign) candidates.push_back(&s);
    // Declared outside the block below because candidates may point at it until the search ends.
    std::optional<SealedEntry> held_genesis;
    if (auto n = holders.find(new_id); n != holders.end()) {
        for (const SealedEntry& s : n->second.waiting) candidates.push_back(&s);
        if (n->second.space) {
            held_genesis = n->second.space->sealed(new_id);
            if (held_genesis) candidates.push_back(&*held_genesis);
        }
    }
    std::optional<Space> found;
    bool newer = false;
    std::vector<std::pair<Id, std::pair<bool, Id>>> learned;
    for (const SealedEntry* candidate : candidates) {
        const Id sealed_id = candidate->sealed_id();
        std::pair<bool, Id> seen;
        // Results of opening are kept by sealed id, failures included, so each foreign entry is
        // opened for this purpose only once.
        if (auto at = old_holder.opened_kept.find(sealed_id); at != old_holder.opened_kept.end()) {
            seen = at->second;
        } else {
            auto opened = candidate->open(Keyring{}, pairs);
            // An entry that names no space is taken to be a genesis, whose own id is the id of its
            // space.
            if (opened) seen = {true, opened->entry.space().value_or(opened->entry.id())};
            learned.emplace_back(sealed_id, seen);
        }
        if (!seen.first || seen.second != new_id) continue;
        auto genesis = Space::open_genesis(*candidate, pairs, identity->log.state());
        if (genesis) {
            found = std::move(*genesis);
        } else {
            // An unknown base is told apart from other failures because the user can act on it: it
            // becomes the advice to update.
            newer = genesis.error().kind() == velkaron_space::error::Error::Kind::UnknownBase;
        }
        break;
    }
    for (auto& [id, seen] : learned) old_holder.opened_kept.emplace(id, seen);

    const Space& old_space = *old_holder.space;
    // Notes the verdict and stores the key together, so that the same refusal is not worked out
    // again until something counted in follow_key changes. An empty verdict ends the attempt
    // without giving a reason.
    auto refuse = [&](std::optional<std::string> verdict) -> Result<Outcome> {
        note_verdict(old_id, std::move(verdict));
        holders.at(old_id).last_follow_key = key;
        return Outcome{};
    };
    if (!found) {
        if (newer) return refuse("Update to follow " + velkaron_space::group::name(old_space));
        // Even without a readable genesis, the old space's own succeed operation can list this
        // identity among those left out, which gives a definite answer.
        for (const Id& naming : old_space.succeeds_naming(new_id)) {
            const auto* e = old_space.entry(naming);
            if (!e) continue;
            for (const SpaceOp& op : e->ops()) {
                const auto* succeed = op.get_if<SpaceOpBody::Succeed>();
                if (succeed && succeed->successor == new_id && std::ranges::find(succeed->left_out, me) != succeed->left_out.end()) {
                    return refuse("you were left out of what took its place");
                }
            }
        }
        return refuse(std::nullopt);
    }
    Space& new_space = *found;
    // Has to come before the verdict and the cut check, which both read the new space.
    new_space.set_identities(states);
    const Verdict verdict = succession_ops::verdict(old_space, new_space, me, frozen_owner(old_space, states));
    if (auto refusal = follow_refusal(verdict)) return refuse(std::move(*refusal));
    auto checked = check_cut(store, old_space, new_space);
    if (!checked) {
        // A temporary error is shown as it is. Any other gets the mismatch wording in front.
        if (checked.error().starts_with(not_yet)) return refuse(checked.error());
        return refuse(mismatch_of(checked.error()));
    }

    // Taken as a copy before the new holder is opened, since the account entry at the end still
    // needs it.
    const std::string name = velkaron_space::group::name(old_space);
    note_verdict(old_id, std::nullopt);
    const auto folder = Holder::dir(paths, new_id);
    if (auto made = fops::create_directories(*ops, folder); !made) {
        return std::unexpected(Error::io("cannot make the successor's folder", made.error()));
    }
    // The state computed here goes to disk before the space is opened and its entries are read. A
    // succession that names no initial state gets no file.
    if (new_space.succession()->initial) {
        if (auto written = write_private(*ops, folder / "initial-state.bin", checked->state); !written) {
            return std::unexpected(Error::io("cannot write the successor's initial state", written.error()));
        }
    }
    const std::optional<SealedEntry> genesis = new_space.sealed(new_id);
    if (!genesis) return std::unexpected(Error("the successor's genesis has no sealed form"));
    Bytes genesis_bytes = genesis->encode();
    const Id genesis_sealed = genesis->sealed_id();
    const bool was_held = holders.contains(new_id);
    auto holder = open_space(new_id);
    if (!holder) return std::unexpected(holder.error());
    Result<Ingested> in = Ingested{};
    // A holder that already has the genesis is rebuilt, now that the initial state is on disk.
    // Otherwise the genesis is ingested as a new entry.
    if (was_held && (*holder)->ids.contains(genesis_sealed)) {
        (*holder)->rebuild({}, pairs, states);
    } else {
        in = (*holder)->ingest(std::span(&genesis_bytes, 1), pairs, states);
    }
    note_kind(new_id);
    if (!in) return std::unexpected(in.error());
    (*holder)->carried = std::move(checked->accepted);
    settle(new_id);
    core_log().info("space {}: followed its successor {}", short_id(old_id), short_id(new_id));

    auto account_entries = follow_in_account(old_id, new_id, name);
    if (!account_entries) return std::unexpected(account_entries.error());
    std::vector<SpaceEntries> out;
    if (*account_entries) out.push_back(std::move(**account_entries));
    return Outcome{std::move(out)};
}

// Follows successors to the end of each chain, then brings the notes and the account up to date.
// With P succeeded by A and A by B, a pass may open A after the ids were listed, and the next pass
// then finds B. The entries returned come from the follows and from the later account steps.
std::vector<SpaceEntries> Core::follow(velkaron_blob::store::ObjectStore& store) {
    if (!identity) return {};
    std::vector<SpaceEntries> out;
    auto add = [&out](std::vector<SpaceEntries> more) {
        for (SpaceEntries& e : more) out.push_back(std::move(e));
    };
    for (int pass = 0; pass < pass_bound; ++pass) {
        bool followed = false;
        std::vector<Id> ids;
        // The ids are copied first because try_follow can add holders during the pass.
        for (const auto& [id, holder] : holders) ids.push_back(id);
        for (const Id& id : ids) {
            auto done = try_follow(store, id);
            // One space that fails does not hold up the others.
            if (!done) {
                core_log().debug("space {}: following: {}", short_id(id), done.error().message());
                continue;
            }
            if (!*done) continue;
            followed = true;
            add(std::move(**done));
        }
        if (!followed) break;
    }
    check_unchecked(store);
    note_first_seen();
    add(account_for_followed());
    add(say_no_again());
    note_did_not_stand();
    count_uncarried();
    return out;
}

// Checks spaces that were opened with a state taken from a peer, as soon as their predecessor is
// open here too. The mark set by take_initial selects them.
void Core::check_unchecked(velkaron_blob::store::ObjectStore& store) {
    std::vector<std::pair<Id, Id>> pairs;
    for (const auto& [id, holder] : holders) {
        if (!holder.notes.unchecked || !holder.space) continue;
        auto p = predecessor_of(*holder.space);
        if (p && open_in(holders, *p)) pairs.emplace_back(id, *p);
    }
    const Id me = identity ? identity->log.id() : Id{};
    for (const auto& [a, p] : pairs) {
        const Space& old_space = *holders.at(p).space;
        const Space& new_space = *holders.at(a).space;
        const Verdict verdict = succession_ops::verdict(old_space, new_space, me, frozen_owner(old_space, states));
        // NotMember goes on to the cut check as well: what is asked here is whether the state is
        // right, not whether this identity belongs to the space.
        CutCheck checked = verdict.kind == Verdict::Kind::Member || verdict.kind == Verdict::Kind::NotMember
                               ? check_cut(store, old_space, new_space)
                               : CutCheck(std::unexpected("it does not succeed the space it names"));
        Holder& h = holders.at(a);
        // A check that may pass once more entries are here is tried again
        // at a later pass; only a final failure closes the space.
        if (!checked && checked.error().starts_with(not_yet)) continue;
        if (!checked) {
            core_log().warn("space {}: left: {}", short_id(a), checked.error());
            (void)ops->unlink(h.initial_state_path);
            // Only the open space is dropped. The holder stays in the map, and its notes are still
            // saved below.
            h.space.reset();
            h.changes += 1;
        }
        // Cleared after a pass and after a final failure alike, so neither is checked again.
        h.notes.unchecked = false;
        h.save_notes();
        if (!checked) note_verdict(p, mismatch_of(checked.error()));
    }
}

// Sets the time once for each open space that has a predecessor, and leaves a time already noted
// as it is.
void Core::note_first_seen(std::uint64_t now) {
    for (auto& [id, holder] : holders) {
        if (holder.notes.first_seen_ms || !holder.space || !predecessor_of(*holder.space)) continue;
        holder.notes.first_seen_ms = now;
        holder.save_notes();
    }
}

// Records successors that this identity wrote but that the old space did not take. If it wrote A
// to succeed P and P's successor is B, the notes of P gain the id of A.
void Core::note_did_not_stand() {
    if (!identity) return;
    const Id& me = identity->log.id();
    std::vector<std::pair<Id, Id>> pairs;
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        auto p = predecessor_of(*holder.space);
        const Space* old_space = p ? open_in(holders, *p) : nullptr;
        const auto* genesis = holder.space->entry(id);
        if (!old_space || !genesis || genesis->author() != me || old_space->successor() == id) continue;
        pairs.emplace_back(*p, id);
    }
    for (const auto& [p, a] : pairs) {
        Holder& h = holders.at(p);
        // The notes are saved only when the id is new, so repeated passes cause no writes.
        if (h.notes.did_not_stand.insert(velkaron_encoding::text::hex(a)).second) h.save_notes();
    }
}

// Catches up on followed spaces that the account does not list yet, such as one whose account
// entry failed in try_follow, which does not come back to a successor that is already open.
std::vector<SpaceEntries> Core::account_for_followed() {
    std::vector<std::tuple<Id, Id, std::string>> listed;
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        auto p = predecessor_of(*holder.space);
        const Space* old_space = p ? open_in(holders, *p) : nullptr;
        if (!old_space || current(*p) != id || is_joined(id)) continue;
        listed.emplace_back(*p, id, velkaron_space::group::name(*old_space));
    }
    std::vector<SpaceEntries> out;
    // Writing waits until the scan is over, so the walk over the holders is not disturbed.
    for (const auto& [p, a, name] : listed) {
        auto written = follow_in_account(p, a, name);
        if (!written) {
            core_log().debug("space {}: the account: {}", short_id(a), written.error().message());
        } else if (*written) {
            out.push_back(std::move(**written));
        }
    }
    return out;
}

// Lists ended spaces whose successor is not open here, leaving out those that already have a
// verdict.
std::vector<Id> Core::trail_wanted() const {
    std::vector<Id> out;
    for (const auto& [id, holder] : holders) {
        if (!holder.space || holder.notes.verdict) continue;
        auto next = holder.space->successor();
        if (next && !open_in(holders, *next)) out.push_back(id);
    }
    return out;
}

std::vector<Id> Core::unsynced_successors() const {
    std::vector<Id> out;
    for (const auto& [id, holder] : holders) {
        // A holder without an open space is judged by what its start says instead.
        const bool successor = holder.space ? predecessor_of(*holder.space).has_value()
                                            : holder.start && holder.start->predecessor.has_value();
        if (successor && !synced.contains(id) && current(id) == id) out.push_back(id);
    }
    return out;
}

void Core::mark_synced(const Id& space_id) { synced.insert(space_id); }

}  // namespace velkarond::core
