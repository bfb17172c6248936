#pragma once
// Endpoint addresses: one place where a device can be reached over one
// carrier. The record is kept exactly as it arrived and read lazily, so a
// record of a later version travels on unchanged and reads as unusable here.
#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "contact/ble_addr.hpp"
#include "encoding/value.hpp"
#include "link/path.hpp"

namespace velkaron_contact::endpoint {

using velkaron_link::carrier::CarrierKind;
using velkaron_link::carrier::SocketAddr;

// An IP address or a host name.
using Address = std::variant<asio::ip::address, std::string>;

class EndpointAddr {
  public:
    // Fields 1, 2 and 3 exactly: the carrier, the address value as given, the port.
    static EndpointAddr of(CarrierKind carrier, velkaron_encoding::value::Value address,
                           std::uint16_t port);
    static EndpointAddr make(CarrierKind carrier, const SocketAddr& addr);
    static EndpointAddr ble(const ble::BleAddr& addr, std::uint16_t channel);
    static EndpointAddr named(CarrierKind carrier, std::string_view host, std::uint16_t port);
    // Keeps a copy of the whole record; checks nothing.
    static EndpointAddr from_record(const velkaron_encoding::value::Record& record) {
        return EndpointAddr(record);
    }

    const velkaron_encoding::value::Record& record() const noexcept { return record_; }
    std::vector<std::uint8_t> encode() const { return record_.encode(); }

    std::optional<CarrierKind> carrier() const;
    // IP carriers only: 4 or 16 bytes, or a host name.
    std::optional<Address> address() const;
    // An IP address (never a host name) with a port.
    std::optional<SocketAddr> socket_addr() const;
    std::optional<std::uint16_t> port() const;
    // Bluetooth LE only; the address comes back with the random-type flag.
    std::optional<std::pair<ble::BleAddr, std::uint16_t>> ble_addr() const;

    bool operator==(const EndpointAddr&) const = default;

  private:
    explicit EndpointAddr(velkaron_encoding::value::Record record) : record_(std::move(record)) {}
    velkaron_encoding::value::Record record_;
};

}  // namespace velkaron_contact::endpoint
