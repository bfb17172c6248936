#pragma once
// Where a device was sighted nearby: on the local network or over
// Bluetooth LE.

#include <cstdint>
#include <string>
#include <variant>

#include "contact/ble_addr.hpp"
#include "link/path.hpp"

namespace velkarond::rendezvous {

struct Near {
    std::variant<velkaron_link::carrier::SocketAddr, velkaron_contact::ble::BleAddr> at;

    // 0 for the local network, 1 for Bluetooth.
    std::uint8_t medium() const { return static_cast<std::uint8_t>(at.index()); }
    // The place key: the socket address as text, or "bluetooth " and the
    // radio address.
    std::string key() const;
    // "on the local network at ..." or "over Bluetooth, at ...".
    std::string said() const;
};

}  // namespace velkarond::rendezvous
