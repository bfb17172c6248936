#include "velkarond/rendezvous/near.hpp"

#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::rendezvous {

std::string Near::key() const {
    if (const auto* addr = std::get_if<velkaron_link::carrier::SocketAddr>(&at)) return socket_addr_text(*addr);
    return "bluetooth " + std::get<velkaron_contact::ble::BleAddr>(at).to_string();
}

std::string Near::said() const {
    if (const auto* addr = std::get_if<velkaron_link::carrier::SocketAddr>(&at))
        return "on the local network at " + socket_addr_text(*addr);
    return "over Bluetooth, at " + std::get<velkaron_contact::ble::BleAddr>(at).to_string();
}

}  // namespace velkarond::rendezvous
