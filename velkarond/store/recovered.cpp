// A recovered device's first entries, a restoring device's entry, and what
// a recovered person's device may fetch here because the person owns it.

#include "velkarond/store/recovered.hpp"

#include "identity/guardians.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace guardians = velkaron_identity::guardians;
using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::Power;
using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

namespace {

// Pairs the entry's id with its encoded bytes, the form in which both functions below hand entries
// to their callers.
WrittenEntry written(const IdentityEntry& entry) { return {entry.id(), entry.encode()}; }

// Takes any error type that has message(), so errors of the guardian code and of the log come out
// as the one Error that a Result carries.
template <class T>
Error failed(const T& error) {
    return Error(error.message());
}

}  // namespace

Result<std::vector<WrittenEntry>> recovered_entries(velkaron_identity::log::IdentityLog log, const keys::Keys& keys,
                                                    const velkaron_crypto::sign::SigningKey& root) {
    const auto state = log.state();
    // Until the log gives the new root power 3, nothing is rebuilt or signed.
    if (state->power(root.public_key()) != 3) {
        return std::unexpected(Error("the recovery is not in effect on that device yet: your guardians have not all "
                                     "confirmed it, or their confirmations have not reached it"));
    }
    std::optional<guardians::Recovery> recovery;
    for (auto& r : guardians::recoveries(log)) {
        // Both tests are needed: a log can hold several recoveries, and one that names this root
        // may not be in effect. The first that passes both is taken.
        if (r.new_root == root.public_key() && state->in_effect.contains(r.entry)) {
            recovery = std::move(r);
            break;
        }
    }
    if (!recovery) return std::unexpected(Error("no recovery in that log names this device's root"));
    // The keys open one another in turn: the device's link key rebuilds the guardian key from the
    // shares, that key opens an identity key under the recovery's policy, and the opened key leads
    // to the key chain.
    auto guardian_key = guardians::rebuild_guardian_key(log, *recovery, *keys.link);
    if (!guardian_key) {
        return std::unexpected(Error("cannot rebuild the guardian key from the shares: " + guardian_key.error().message()));
    }
    auto opened = guardians::open_with_guardian_key(log, *guardian_key, recovery->policy);
    if (!opened) return std::unexpected(failed(opened.error()));
    auto chain = log.key_chain(std::move(*opened));
    // This is a reference into chain, so chain has to outlive both calls below that are given its
    // address.
    const auto& current = chain.front();
    auto added = log.add_key(root, keys.device.request(log.id(), Power::Admin), &current);
    if (!added) return std::unexpected(failed(added.error()));
    const auto next = velkaron_crypto::hybrid::HybridKeyPair::generate();
    auto set = log.set_encryption_key(root, next, &current);
    if (!set) return std::unexpected(failed(set.error()));
    return std::vector<WrittenEntry>{written(*added), written(*set)};
}

// Makes a single entry and returns it without storing it here. The phrase both signs the entry and
// opens the identity key, so no guardian shares are involved and no new encryption key is set.
Result<WrittenEntry> Core::add_restoring_device(const Id& identity_id,
                                                const velkaron_crypto::bip39::RecoveryPhrase& phrase) const {
    auto log = joining_log(identity_id);
    if (!log) return std::unexpected(Error("that device did not send the identity log"));
    const auto root = phrase.root_signing_key();
    // Words can form a proper phrase and still belong to another identity; the root's power in
    // this log tells the two apart.
    if (log->state()->power(root.public_key()) != 3) {
        return std::unexpected(Error("these recovery words are not in that device's identity log"));
    }
    auto opened = log->open_with_phrase(phrase);
    if (!opened) return std::unexpected(failed(opened.error()));
    auto added = log->add_key(root, keys->device.request(identity_id, Power::Admin), &*opened);
    if (!added) return std::unexpected(failed(added.error()));
    return written(*added);
}

bool Core::recovered_owns(const Id& person, const Id& device, const Id& label) const {
    auto other = others.find(person);
    if (other == others.end()) return false;
    const auto& log = other->second.log;
    const auto state = log.state();
    const auto all = guardians::recoveries(log);
    // Searching from the back gives the last listed recovery that is in effect. With recoveries A,
    // B and C, where C is not in effect, B is chosen, and a device added by A's root fails the
    // signer test below.
    auto latest = std::find_if(all.rbegin(), all.rend(),
                               [&](const guardians::Recovery& r) { return state->in_effect.contains(r.entry); });
    if (latest == all.rend()) return false;
    const auto* key = state->find_key(device);
    if (!key) return false;
    const IdentityEntry* adding = log.get(key->entry);
    // The new root itself must have signed the device in. A device added by some other key gets
    // false, even in the same identity.
    if (!adding || adding->signer() != latest->new_root) return false;

    // A contact record that is not refused settles the question by itself, before any held space
    // is looked at.
    for (const auto& contact : contacts()) {
        if (contact.identity == person && contact.relationship == label && !contact.refused) return true;
    }
    const Space* space = open_in(holders, label);
    if (!space) return false;
    // A space's id is also the id of its first entry, so the label finds that entry directly.
    const SpaceEntry* genesis = space->entry(label);
    if (!genesis) return false;
    const auto& succession = space->succession();
    if (succession && succession->predecessor) {
        // A successor counts only when the person kept its start, from a
        // key since removed, naming the lost device that signed it.
        bool kept = false;
        for (const Id& id : space->graph().sequence()) {
            const SpaceEntry* e = space->entry(id);
            // Skips entries of other people and those signed by keys that have not been removed.
            if (!e || e->author() != person || !state->is_removed(e->signer())) continue;
            kept = std::ranges::any_of(e->ops(), [&](const SpaceOp& op) {
                const auto* keep = op.get_if<SpaceOpBody::Keep>();
                return keep && keep->device == genesis->signer() &&
                       std::ranges::find(keep->keep, label) != keep->keep.end();
            });
            // Stopping here matters: kept is set anew for each candidate, so a later entry would
            // overwrite the match.
            if (kept) break;
        }
        if (!kept) return false;
    }
    // All three must hold. A start that is no longer pending, or whose signing key was not
    // removed, gives false.
    return genesis->author() == person && space->validity().pending.contains(label) &&
           state->is_removed(genesis->signer());
}

}  // namespace velkarond::core
