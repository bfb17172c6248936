#pragma once
// The device's long-lived keys, kept in device.key: the Ed25519 signing key
// and the hybrid key pair of the peer link.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "identity/log.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::keys {

struct Keys {
    std::shared_ptr<const velkaron_crypto::sign::SigningKey> signing;
    std::shared_ptr<const velkaron_crypto::hybrid::HybridKeyPair> link;
    // Copies of the same two, for the identity operations.
    velkaron_identity::log::DeviceKeys device;

    // Reads device.key, or, only when there is no such file, makes new keys
    // and writes it (owner-only, its directories created). A file that
    // cannot be read is an error and is never replaced.
    static std::expected<Keys, Error> load_or_create(const std::filesystem::path& path);
    // The keys of a 32-byte seed and the 96 secret bytes of the pair.
    static Keys from_parts(std::span<const std::uint8_t, 32> seed,
                           std::span<const std::uint8_t, 96> link);
};

}  // namespace velkarond::keys
