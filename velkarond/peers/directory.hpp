#pragma once
// The peer directory handed to the link: the devices of the own identity and
// of the contacts who may connect, by the X25519 part of their link keys. A
// snapshot rebuilt whole from the identity states whenever they change, and
// read by the link's handshakes without touching the core.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "crypto/hybrid.hpp"
#include "identity/dag.hpp"
#include "identity/log.hpp"
#include "link/directory.hpp"

namespace velkarond::directory {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_crypto::hybrid::HybridPublicKey;
using IdentityRef = std::shared_ptr<const velkaron_identity::log::IdentityState>;

class Directory final : public velkaron_link::directory::PeerDirectory {
  public:
    // The empty directory: nobody is known.
    Directory() = default;

    // A copy of the whole link key behind an X25519 key: an own device's
    // first, else that of the first contact device listed under it.
    std::optional<HybridPublicKey> link_key(const Key32& x25519) const override;
    // Whether the person lists the device key with that X25519 link key.
    bool verify_device(const Key32& person, const Key32& device_key,
                       const Key32& x25519) const override;

    // Replaces the whole content (`own` null: no identity here); built
    // outside the lock, swapped under it.
    void update(const IdentityRef& own, std::span<const IdentityRef> contacts);

  private:
    struct OwnDevice {
        HybridPublicKey link;
        Key32 device{};
    };
    struct ContactDevice {
        HybridPublicKey link;
        Key32 device{};
        Key32 person{};
    };
    struct Content {
        std::unordered_map<Key32, OwnDevice, velkaron_identity::dag::IdHash> own;
        std::unordered_map<Key32, std::vector<ContactDevice>, velkaron_identity::dag::IdHash> contacts;
        std::optional<Key32> person;
    };

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Content> content_ = std::make_shared<const Content>();
};

}  // namespace velkarond::directory
