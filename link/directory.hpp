#pragma once
// What the link asks the application about other devices, and the identity
// this device proves inside sessions.
#include <memory>
#include <optional>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "link/bytes.hpp"

namespace velkaron_link::directory {

class PeerDirectory {
  public:
    virtual ~PeerDirectory() = default;
    // The device's public link key (its static X25519 key and its ML-KEM-768
    // key) by its static key.
    virtual std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(
        const Key32& static_key) const = 0;
    virtual bool verify_device(const Key32& identity, const Key32& device_key,
                               const Key32& static_key) const = 0;
};

struct LocalIdentity {
    std::shared_ptr<const velkaron_crypto::sign::SigningKey> key;
    Key32 identity{};
};

}  // namespace velkaron_link::directory
