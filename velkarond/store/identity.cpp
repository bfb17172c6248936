/*
 * Keeps an identity's entries in the append log and its in-memory indexes in step with it. An
 * entry goes to the file first, then gets its place in locs, and its id enters ids last, either in
 * record_own or by the caller of store. Reading goes from the id through locs to the file. The key
 * pairs and the right to sign are both worked out from the log in memory.
 */
#include "velkarond/store/identity.hpp"

#include "velkarond/hub/logging.hpp"

namespace velkarond::core {

using velkaron_identity::log::IdentityEntry;

Result<void> Identity::record_own(const IdentityEntry& entry) {
    const Bytes encoded = entry.encode();
    if (auto stored = store(std::span(&encoded, 1)); !stored) return stored;
    ids.insert(entry.id());
    return {};
}

Result<void> Identity::store(std::span<const Bytes> encoded) {
    auto written = file.append_many(encoded);
    if (!written) return std::unexpected(written.error());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        auto entry = IdentityEntry::decode(encoded[i]);
        if (!entry) return std::unexpected(Error(entry.error().message()));
        // The places come back in the order of the encodings, so index i pairs them. An id stored
        // again points at its later copy.
        locs[entry->id()] = (*written)[i];
    }
    return {};
}

std::optional<Bytes> Identity::get(const Id& id) const {
    auto it = locs.find(id);
    if (it == locs.end()) return std::nullopt;
    auto bytes = file.read(it->second);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void Identity::refresh_keys(const velkaron_identity::log::DeviceKeys& device) {
    auto current = log.open_encryption_key(device);
    if (!current) {
        logger("velkarond::core")
            .warn("cannot open the identity encryption key yet: {}", current.error().message());
        return;
    }
    key_pairs = log.key_chain(std::move(*current));
}

Result<void> may_sign(const Identity& identity, const keys::Keys& keys) {
    const auto state = identity.log.state();
    // Asked before the power, so a device whose state is behind is told to update rather than that
    // it was removed.
    if (state->newer_protocol) {
        return std::unexpected(
            Error("Update to check your identity: another of your devices moved it on"));
    }
    if (state->power(keys.device.signing.public_key()) > 0) return {};
    return std::unexpected(Error("this device was removed"));
}

}  // namespace velkarond::core
