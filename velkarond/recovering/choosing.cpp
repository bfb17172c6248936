/*
 * Turns the raw entries the guardians carried into decisions about a recovery, working on the
 * arguments alone. working_log decodes the entries and builds the person's log from its genesis;
 * choose tests proposals against that log and works out which keys had power at the chosen point.
 * recover_entry makes the entry, entry_of reads one back from a stored record, and to_carry builds
 * a working log again to collect what goes to the guardians.
 */
#include "velkarond/recovering/choosing.hpp"

#include <algorithm>
#include <set>

#include "encoding/unhex.hpp"
#include "identity/guardians.hpp"

namespace velkarond::recovering {

namespace ig = velkaron_identity::guardians;

namespace choosing {

std::vector<IdentityEntry> decoded(std::span<const Bytes> entries, const Bytes* extra) {
    std::vector<IdentityEntry> out;
    out.reserve(entries.size() + 1);
    if (extra) {
        // Bytes that do not decode are dropped without an error, here and in the loop below, so
        // one bad entry does not spoil the rest.
        if (auto e = IdentityEntry::decode(*extra)) out.push_back(std::move(*e));
    }
    for (const auto& bytes : entries) {
        if (auto e = IdentityEntry::decode(bytes)) out.push_back(std::move(*e));
    }
    return out;
}

// Whether a parent stands in the log: the genesis, a valid entry, or a
// guardian decision in effect.
bool stands(const IdentityLog& log, const velkaron_identity::log::IdentityState& state, const Key32& parent) {
    // A parent the log does not hold is refused before the state is looked at.
    if (!log.get(parent)) return false;
    return parent == log.id() || state.valid.contains(parent) || state.in_effect.contains(parent);
}

// The keys holding a power in the log made of the parents and their
// ancestors, in the working log's order.
std::optional<std::vector<Key32>> keys_at(const IdentityLog& log, const std::vector<Key32>& parents) {
    // The ancestors are joined with the parents themselves, and the rest of the log is left out. A
    // key added or removed by a later entry therefore does not change the answer for this point.
    auto wanted = log.dag().ancestors_of(parents);
    wanted.insert(parents.begin(), parents.end());
    const auto* genesis = log.get(log.id());
    if (!genesis) return std::nullopt;
    auto at = IdentityLog::from_genesis(*genesis);
    if (!at) return std::nullopt;
    for (const IdentityEntry& e : log.entries()) {
        // The genesis is already in the new log through from_genesis.
        if (e.id() == log.id() || !wanted.contains(e.id())) continue;
        (void)at->insert(e);
    }
    const auto state = at->state();
    // The set removes a key found among both the keys and the roots, and gives the ascending
    // order. With A at power 1 and B at 0 among the keys, and A and R at 1 among the roots, the
    // result is A and R.
    std::set<Key32> keys;
    for (const auto& [key, info] : state->keys) {
        if (info.power > 0) keys.insert(key);
    }
    for (const auto& [key, info] : state->roots) {
        if (info.power > 0) keys.insert(key);
    }
    return std::vector<Key32>(keys.begin(), keys.end());
}

}  // namespace choosing

std::optional<IdentityLog> working_log(std::span<const Bytes> entries, const Key32& person, const Bytes* extra) {
    auto all = choosing::decoded(entries, extra);
    // The genesis is looked for in the whole list first, because the log can only start from it
    // and the entries may come in any order.
    const auto genesis =
        std::ranges::find_if(all, [&](const IdentityEntry& e) { return e.is_genesis() && e.id() == person; });
    if (genesis == all.end()) return std::nullopt;
    auto log = IdentityLog::from_genesis(*genesis);
    if (!log) return std::nullopt;
    for (auto it = all.begin(); it != all.end(); ++it) {
        // The genesis began the log and must not be inserted twice; the others can be moved out,
        // as the list is not used again.
        if (it == genesis) continue;
        (void)log->insert_any(std::move(*it));
    }
    return std::move(*log);
}

std::optional<Chosen> choose(const IdentityLog& log, std::span<const Proposal> proposals) {
    const auto policy = ig::current_policy(log);
    if (!policy) return std::nullopt;
    const auto state = log.state();
    for (const auto& p : proposals) {
        // A proposal made under an earlier policy is passed over, as is one without parents.
        if (p.parents.empty() || p.policy != policy->entry) continue;
        if (!std::ranges::all_of(p.parents, [&](const Key32& id) { return choosing::stands(log, *state, id); }))
            continue;
        // One parent that is the policy entry or comes after it is enough, while the check above
        // asks every parent to stand.
        const bool descends = std::ranges::any_of(
            p.parents, [&](const Key32& id) { return id == p.policy || log.dag().reaches(p.policy, id); });
        if (!descends) continue;
        auto keys = choosing::keys_at(log, p.parents);
        // A proposal whose keys cannot be worked out gives way to the next one in the list.
        if (!keys) continue;
        return Chosen{p, std::move(*keys)};
    }
    return std::nullopt;
}

velkaron_identity::log::Result<IdentityEntry> recover_entry(
    const IdentityLog& log, std::span<const Key32> parents, const velkaron_crypto::sign::SigningKey& new_root,
    std::vector<Key32> kept, std::optional<velkaron_crypto::hybrid::HybridPublicKey> link, const Key32& policy,
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> recovery_key) {
    return ig::recover_entry(log, parents, new_root, std::move(kept), std::move(link), policy,
                             std::move(recovery_key));
}

std::optional<IdentityEntry> entry_of(const Under& record) {
    // Two hex digits make one byte, so an odd length is refused: 300 digits fill the 150 bytes
    // below, 301 give none.
    if (!record.entry || record.entry->size() % 2 != 0) return std::nullopt;
    Bytes bytes(record.entry->size() / 2);
    if (!velkaron_encoding::text::unhex(*record.entry, bytes)) return std::nullopt;
    auto entry = IdentityEntry::decode(bytes);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

std::vector<std::pair<Key32, Bytes>> to_carry(const IdentityEntry& recover, std::span<const Bytes> carried,
                                               const Key32& person) {
    std::vector<std::pair<Key32, Bytes>> out;
    auto encoded = recover.encode();
    // working_log reads the encoded entry through a pointer, so this must come before the bytes
    // are moved into the result.
    const auto log = working_log(carried, person, &encoded);
    out.emplace_back(recover.id(), std::move(encoded));
    // Without the person's genesis there is no log, and the recover entry is carried alone.
    if (!log) return out;
    for (const auto& [identity, other] : log->attached()) {
        for (const IdentityEntry& e : other.entries()) out.emplace_back(e.id(), e.encode());
    }
    return out;
}

}  // namespace velkarond::recovering
