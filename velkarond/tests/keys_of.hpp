#pragma once
// A device's keys as the hub holds them, from the identity log's device keys.

#include <memory>

#include "identity/log.hpp"
#include "velkarond/hub/keys.hpp"

inline velkarond::keys::Keys keys_of(const velkaron_identity::log::DeviceKeys& device) {
    return velkarond::keys::Keys{std::make_shared<const velkaron_crypto::sign::SigningKey>(device.signing),
                                 std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(device.hybrid),
                                 device};
}
