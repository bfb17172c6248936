#pragma once
// What the helper loop decides from what the guardians carried, with no
// lock, file or wait: the working log of the person, the proposal to act
// on with the keys in effect at its point, the recover entry, the entry a
// record holds, and the entries a round carries to every guardian.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "identity/entry.hpp"
#include "identity/log.hpp"
#include "space/relationship.hpp"
#include "velkarond/recovering/under.hpp"

namespace velkarond::recovering {

using Bytes = std::vector<std::uint8_t>;
using velkaron_identity::entry::IdentityEntry;
using velkaron_identity::log::IdentityLog;
using velkaron_space::relationship::Proposal;

// The person's log from the carried entries (`extra` first): its genesis
// is the first genesis whose id is the person's; the rest is inserted in
// order, other identities' entries attached, refused ones left out.
std::optional<IdentityLog> working_log(std::span<const Bytes> entries, const Key32& person,
                                       const Bytes* extra = nullptr);

struct Chosen {
    Proposal proposal;
    // Every key holding a power at the proposal's point, root included,
    // in ascending order.
    std::vector<Key32> keys;
};
// The first proposal under the log's current policy whose parents are all
// entries of the log in effect there and descend from that policy.
std::optional<Chosen> choose(const IdentityLog& log, std::span<const Proposal> proposals);

// The signed recover entry of the log's person: field 1 the new root,
// field 2 the kept keys, fields 3 and 5 the two hybrid keys, field 4 the
// policy entry.
velkaron_identity::log::Result<IdentityEntry> recover_entry(
    const IdentityLog& log, std::span<const Key32> parents, const velkaron_crypto::sign::SigningKey& new_root,
    std::vector<Key32> kept, std::optional<velkaron_crypto::hybrid::HybridPublicKey> link, const Key32& policy,
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> recovery_key);

// The record's `entry` as an identity entry; none when absent, not hex or
// not an entry.
std::optional<IdentityEntry> entry_of(const Under& record);

// What a round carries: the recover entry, then every entry of each other
// identity's log attached to the working log, in that log's order; each
// with its id.
std::vector<std::pair<Key32, Bytes>> to_carry(const IdentityEntry& recover, std::span<const Bytes> carried,
                                               const Key32& person);

}  // namespace velkarond::recovering
