#pragma once
// This device's own identity in the core: its log in memory, its entries in
// identity.log, and the identity encryption key pairs this device can open.

#include <optional>
#include <span>
#include <vector>

#include "identity/log.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

struct Identity {
    velkaron_identity::log::IdentityLog log;
    // Current first, then the older ones; empty when none could be opened.
    std::vector<velkaron_identity::log::HybridKeyPair> key_pairs;
    applog::AppendLog file;
    LocIndex locs;
    IdSet ids;

    // Stores an entry this device made; its id is offered only once it is
    // on disk, so a peer is never told of an entry that a crash would lose.
    Result<void> record_own(const velkaron_identity::log::IdentityEntry& entry);
    // Appends the encodings with one write and indexes them; enters no id.
    Result<void> store(std::span<const Bytes> encoded);
    // The stored bytes, or none when unknown or unreadable.
    std::optional<Bytes> get(const Id& id) const;
    // Renews the key pairs from the identity's current encryption key; keeps
    // the old ones (with a warning) when it cannot be opened yet.
    void refresh_keys(const velkaron_identity::log::DeviceKeys& device);
};

// Nothing when this device may sign for its identity, else the refusal.
Result<void> may_sign(const Identity& identity, const keys::Keys& keys);

}  // namespace velkarond::core
