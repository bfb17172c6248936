/*
 * Appends an objection to the person's own log and, on a guardian's device, decides which recovery
 * may be acted on. There, the recoveries of a guarded person are sorted by effect and first
 * sighting, then split into one shown, those waiting behind it and those refused for good. A typed
 * fingerprint is checked against that split, so it can pick only the shown recovery, while the
 * other groups get their own refusals. Changes of guardians are not split this way: they become
 * rows that carry their state as flags. Both paths depend on the stored first sightings and on the
 * set of decisions told never to confirm.
 */
#include "velkarond/guardians/cautions.hpp"

#include <algorithm>
#include <limits>

#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace ig = velkaron_identity::guardians;
namespace table = velkaron_interface::table;

// Gathers everything that can still be objected to, narrows it by the fingerprint if there is one,
// and goes on only when exactly one candidate is left. Two recoveries under way without a
// fingerprint are thus refused, not guessed between.
std::expected<void, Error> object(daemon::Daemon& hub, const std::optional<std::string>& fingerprint) {
    Bytes encoded;
    {
        auto core = hub.core();
        if (!core->identity) return std::unexpected(Error("this device does not belong to anyone"));
        auto& me = *core->identity;
        const auto state = me.log.state();
        const auto& device = hub.keys->device.signing;
        // Checked before the candidates are gathered, so a device with power 0 or 1 learns nothing
        // about what is under way.
        if (state->power(device.public_key()) < 2) return std::unexpected(Error("only an admin device may object"));
        std::vector<std::pair<Key32, std::string>> candidates;
        for (const auto& r : ig::recoveries(me.log)) {
            // A recovery already in effect is no candidate, so it can't be objected to here.
            if (!state->in_effect.contains(r.entry)) candidates.emplace_back(r.entry, r.fingerprint());
        }
        // Only changes proposed under the current policy count; with no policy in effect,
        // recoveries are the only candidates.
        if (const auto current = ig::current_policy(me.log)) {
            for (const auto& [id, proposed] : changes_of(me.log, current->entry)) {
                if (!state->in_effect.contains(id)) candidates.emplace_back(id, change_fingerprint(proposed));
            }
        }
        if (fingerprint) {
            // A fingerprint that matches nothing empties the list and ends in the same error as
            // having nothing under way.
            std::erase_if(candidates, [&](const auto& c) { return !ig::same_fingerprint(*fingerprint, c.second); });
        }
        if (candidates.empty()) return std::unexpected(Error("no recovery or change of your guardians is under way"));
        if (candidates.size() > 1) return std::unexpected(Error("more than one is under way; give its fingerprint"));
        std::vector<velkaron_identity::entry::IdentityOp> ops;
        ops.push_back(velkaron_identity::entry::IdentityOp::object(candidates.front().first));
        auto entry = me.log.append(device, std::move(ops));
        if (!entry) return std::unexpected(Error(entry.error().message()));
        // The entry has to be recorded before it is announced; if recording fails, the function
        // returns before anything is pushed to other devices.
        if (auto recorded = me.record_own(*entry); !recorded) return std::unexpected(recorded.error());
        encoded = entry->encode();
    }
    // Both calls come after the block, when the core handle has been released; the encoded copy
    // outlives the entry for this purpose.
    hub.identity_changed();
    hub.push_identity({std::move(encoded)});
    return {};
}

// With A first seen at 500, B at 300 and C not sighted, the order is B, A, C: B is shown, A and C
// wait. If C were in effect it would be shown, and nobody would wait.
Shown shown_of(std::vector<Wanted> recoveries, const Seen& seen, const std::set<Key32>& nevers) {
    const auto first = [&](const Wanted& w) {
        const auto it = seen.first.find(hex(w.recovery.entry));
        // A recovery without a sighting gets the largest time and so sorts behind those that have
        // one.
        return it == seen.first.end() ? std::numeric_limits<std::uint64_t>::max() : it->second;
    };
    std::ranges::stable_sort(recoveries, [&](const Wanted& a, const Wanted& b) {
        if (a.in_effect != b.in_effect) return a.in_effect;
        const auto fa = first(a);
        const auto fb = first(b);
        if (fa != fb) return fa < fb;
        // Ids settle equal times, so the same input gives the same shown recovery whatever order
        // it arrives in.
        return a.recovery.entry < b.recovery.entry;
    });
    Shown out;
    std::vector<Wanted> rest;
    for (auto& w : recoveries) {
        // This comes before the choice, so refusing the shown recovery moves the next one up, and
        // even one in effect goes to the nevers.
        if (nevers.contains(w.recovery.entry)) {
            out.nevers.push_back(std::move(w));
        } else {
            rest.push_back(std::move(w));
        }
    }
    if (!rest.empty()) {
        out.shown = std::move(rest.front());
        // Once the shown recovery is in effect, the remaining ones are left out of the result
        // altogether; they are not listed as waiting.
        if (!out.shown->in_effect) {
            for (std::size_t i = 1; i < rest.size(); ++i) out.waiting.push_back(std::move(rest[i]));
        }
    }
    return out;
}

Shown shown(daemon::Daemon& hub, const Seen& seen, const Guarded& g) {
    const auto told = nevers(hub);
    return shown_of(wanted(hub, g), seen, told);
}

// Returns an index into the candidates, so callers must keep their own list in the same order. An
// empty list ends in the error for a wrong fingerprint.
std::expected<std::size_t, Error> pick_fingerprint(const std::vector<std::string>& candidates, std::string_view given,
                                                   const std::string& name) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!ig::same_fingerprint(given, candidates[i])) continue;
        // The scan doesn't stop at the first match, because a second one means the fingerprint
        // can't tell them apart. For prints X, Y, X and a given X, index 0 is found and index 2
        // turns it into a refusal.
        if (found) {
            return std::unexpected(Error("more than one recovery of " + name +
                                         " has that fingerprint, so it cannot tell them apart: someone else may be "
                                         "trying to take their identity. Do not endorse or confirm either until you "
                                         "know which is theirs."));
        }
        found = i;
    }
    if (!found) {
        return std::unexpected(Error("that is not the fingerprint of a recovery of " + name +
                                     ": check it with them again. Someone else may be trying to take their identity."));
    }
    return *found;
}

std::expected<Wanted, Error> find_in(const Shown& split, const std::string& name, std::string_view fingerprint) {
    if (!split.shown && split.nevers.empty()) return std::unexpected(Error("nobody has asked to recover " + name));
    const auto matches = [&](const Wanted& w) { return ig::same_fingerprint(fingerprint, w.recovery.fingerprint()); };
    // Nevers are tested first, then waiting, then the shown one. A fingerprint shared by the shown
    // and a waiting recovery is therefore refused, not resolved in favour of the shown one.
    if (std::ranges::any_of(split.nevers, matches)) {
        return std::unexpected(Error("you told this device never to confirm that recovery of " + name));
    }
    if (std::ranges::any_of(split.waiting, matches)) {
        return std::unexpected(Error("that is another recovery of " + name +
                                     ", which waits while one is under way. If the one under way is not theirs, say "
                                     "never to confirm it, and this one is shown."));
    }
    std::vector<std::string> candidates;
    if (split.shown) candidates.push_back(split.shown->recovery.fingerprint());
    // With nothing shown the candidates are empty and this fails, so past the next line the shown
    // recovery is known to be set.
    auto picked = pick_fingerprint(candidates, fingerprint, name);
    if (!picked) return std::unexpected(picked.error());
    // The right fingerprint is not enough: a recovery that keeps any old device is refused here,
    // which covers callers of find_wanted as well.
    if (!split.shown->recovery.kept.empty()) {
        return std::unexpected(Error("that recovery of " + name +
                                     " keeps some of their old devices, which a thief may hold; guardians never endorse "
                                     "or confirm one that does. Someone else may be trying to take their identity."));
    }
    return *split.shown;
}

std::expected<Wanted, Error> find_wanted(daemon::Daemon& hub, const Guarded& g, std::string_view fingerprint) {
    return find_in(shown(hub, load_seen(hub), g), g.name, fingerprint);
}

std::string caution(const std::string& name) {
    return "Before you go on: this gives whoever holds that new device " + name +
           "'s whole identity. It is safest done in person. Over the phone or a video call, go ahead only when you are "
           "sure of the voice and the face, and after asking something only " +
           name + " would know. Someone hurrying you is a reason to wait.";
}

std::string change_caution(const std::string& name) {
    return "Before you go on: this changes who can give " + name + "'s identity back. Check with " + name +
           ", in person if you can, that they asked for it. Someone hurrying you is a reason to wait.";
}

std::string second_warning(const std::string& name, std::size_t waiting) {
    // Expects at least one waiting; any count other than 1 takes the plural wording.
    return std::string(waiting == 1 ? "Another" : "More than one other") + " recovery of " + name +
           " arrived while this one is under way. Someone else may be trying to take their identity. Ask " + name +
           ", in person if you can, which is theirs; only this one is shown until you say never to confirm it.";
}

// Makes confirming a two-step matter: the first call gets the caution as its error, and the
// repeated one with the flag set passes.
std::expected<void, Error> heeded(const std::string& name, bool understood) {
    if (understood) return {};
    return std::unexpected(Error(caution(name) + " (Ask again saying you understood.)"));
}

std::expected<table::GuardingCautionReply, Error> caution_for(daemon::Daemon& hub, const velkaron_interface::Ref& who) {
    auto g = find_guarded_ref(hub, who);
    if (!g) return std::unexpected(g.error());
    table::GuardingCautionReply reply;
    reply.caution = caution(g->name);
    reply.name = g->name;
    return reply;
}

std::vector<table::GuardianChange> changes_shown(daemon::Daemon& hub, const Seen& seen, const Guarded& g) {
    const auto told = nevers(hub);
    std::vector<table::GuardianChange> out;
    // Changes told never to confirm keep their row and are only flagged, unlike refused
    // recoveries, which are moved to a group of their own.
    for (const Change& c : changes(hub, g)) {
        table::GuardianChange row;
        row.fingerprint = change_fingerprint(c.policy);
        // The row carries just the first 8 of the 32 id bytes.
        row.id = Bytes(c.id.begin(), c.id.begin() + 8);
        row.never = told.contains(c.id);
        row.objected = c.objected;
        row.in_effect = c.in_effect;
        row.confirmed = c.confirmed.size();
        row.confirmed_by_me = c.confirmed.contains(g.persona.second);
        // The wait before confirming follows from the policy being guarded under and from any
        // objection. The delay of the proposed policy is reported separately below and has no part
        // in it.
        row.confirm_delay = doubled(g.policy.delay, c.objected);
        row.confirm_delay_text = delay_text(row.confirm_delay);
        row.delay = c.policy.delay;
        row.delay_text = delay_text(c.policy.delay);
        row.guardians = c.policy.commitments.size();
        row.threshold = c.policy.threshold;
        // Without a first sighting the start time is left unset, as there is nothing to count the
        // wait from.
        if (const auto it = seen.first.find(hex(c.id)); it != seen.first.end()) {
            row.confirm_from_ms = wait_end(it->second, g.policy.delay, c.objected);
        }
        if (!c.in_effect) row.caution = change_caution(g.name);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace velkarond::guardians
