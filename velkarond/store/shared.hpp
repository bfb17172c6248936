#pragma once
// Values handed out by the core's questions about shared spaces: what a
// space tells, held copies, envelope keys, the spaces it makes, and the keeps
// written after a recovery.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blob/reference.hpp"
#include "crypto/bip39.hpp"
#include "crypto/secret.hpp"
#include "space/grant.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

using Token = std::array<std::uint8_t, 16>;
using EpochId = std::array<std::uint8_t, 16>;
using velkaron_space::relationship::Reach;

// One space as this device sees it when deciding what to write about its
// identity's reach there. Empty without an identity or an open space.
struct Telling {
    std::vector<Id> refused_hosts;
    std::vector<Id> strangers;
    std::vector<Id> strangers_due;
    std::vector<std::string> mailbox_hosts;
    std::uint64_t mailboxes_unnamed = 0;
    bool reach_named = false;
    bool reach_set = false;
    bool reach_conflict = false;
    bool yes_kept = false;
    bool has_mailboxes = false;
    bool served_unnamed = false;
    bool served_without_proofs = false;
    bool among_trusted = false;
    bool said_no = false;
    bool served_refused = false;
    bool joined = false;
    bool left = false;
    bool relationship = false;

    // Whether this device writes its identity's reach without being asked.
    bool sets_unasked() const;
    friend bool operator==(const Telling&, const Telling&) = default;
};

// Brings this device's own entries of a copy of the reach list up to date,
// as the mailbox judges them: given this device's own host key and the
// tokens carried over from a predecessor that are to be replaced; whether
// anything changed. The caller's closure carries the rest (its grant's
// addresses, the own store's tokens, the tokens given, the fresh ones).
using KeptCurrent = std::function<bool(std::vector<Reach>&, const Id&, std::span<const Token>)>;

// A keep written into a held space: its space and the encoded sealed entry.
using KeepWritten = std::pair<Id, Bytes>;

// What keeping the work in given-back spaces wrote, and the write that
// stopped it; every space written to is settled either way.
struct KeptBack {
    std::vector<KeepWritten> written;
    std::optional<Error> error;
};

// A relationship genesis checked against this person and a contact.
struct RelationshipCheck {
    bool held = false;
    bool own = false;
    Id space{};
    friend bool operator==(const RelationshipCheck&, const RelationshipCheck&) = default;
};

// A new space id, and for a relationship its encoded genesis.
struct NewShared {
    Id space{};
    Bytes genesis;
};

// A first or added member of a group: identity and shown name.
struct GroupMember {
    Id identity{};
    std::string name;
};

// The current epoch of a space and its mailbox key.
struct EnvelopeKey {
    EpochId epoch{};
    velkaron_crypto::secret::Secret32 key;
    friend bool operator==(const EnvelopeKey&, const EnvelopeKey&) = default;
};

struct EnvelopeSpace {
    Id space{};
    std::optional<velkaron_crypto::secret::Secret32> key;
    friend bool operator==(const EnvelopeSpace&, const EnvelopeSpace&) = default;
};

// The held copies named in a relationship space: this identity's, the contact's.
struct HeldNodes {
    std::vector<Id> mine;
    std::vector<Id> theirs;
    friend bool operator==(const HeldNodes&, const HeldNodes&) = default;
};

struct SharedSpace {
    Id space{};
    std::vector<Id> people;
    friend bool operator==(const SharedSpace&, const SharedSpace&) = default;
};

// What the held spaces name for the storage clean-up, and what they cannot say.
struct NamedBlobs {
    std::vector<velkaron_blob::reference::BlobRef> refs;
    std::vector<std::string> notes;
};

// Held copies larger than this no longer count as handed over.
inline constexpr std::uint64_t HELD_COPY_LIMIT = std::uint64_t{64} << 20;

}  // namespace velkarond::core
