/*
 * Builds and reads endpoint records with three numbered fields: 1 the carrier, 2 the address, 3
 * the port or Bluetooth channel. The builders make, ble and named all go through of, so the layout
 * is written in one place. The readers examine the record anew on each call and give none for what
 * they cannot interpret. address and port consult carrier first, and socket_addr builds on
 * address.
 */
#include "contact/endpoint.hpp"

#include <algorithm>

namespace velkaron_contact::endpoint {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace {

// The unsigned integer of a field, or none for anything else.
std::optional<std::uint64_t> uint_of(const Record& r, std::uint64_t key) {
    const Value* v = r.get(key);
    // A negative number has to be refused here, since the cast below would turn it into a huge
    // positive one.
    if (!v || !v->as_int() || v->as_int()->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int()->get());
}

bool is_ble_tag(const Record& r) {
    const Value* v = r.get(1);
    if (!v || !v->as_bytes()) return false;
    const auto& b = *v->as_bytes();
    const auto& tag = ble::carrier_name();
    // The size test comes first: it refuses a value that merely starts with the name and keeps
    // std::equal within tag.
    return b.size() == tag.size() && std::equal(b.begin(), b.end(), tag.begin());
}

std::optional<std::uint16_t> port_field(const Record& r) {
    const auto p = uint_of(r, 3);
    // Checked before the narrowing cast, which would turn 65536 into port 0.
    if (!p || *p > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*p);
}

}  // namespace

EndpointAddr EndpointAddr::of(CarrierKind carrier, Value address, std::uint16_t port) {
    Record r;
    // The IP carriers are written as numbers and Bluetooth LE as a name, so carrier() has to try
    // both forms.
    switch (carrier) {
        case CarrierKind::Udp: r = std::move(r).with(1, std::uint64_t{1}); break;
        case CarrierKind::Tcp: r = std::move(r).with(1, std::uint64_t{2}); break;
        case CarrierKind::Ble: r = std::move(r).with(1, ble::carrier_name()); break;
    }
    return EndpointAddr(
        std::move(r).with(2, std::move(address)).with(3, std::uint64_t{port}));
}

EndpointAddr EndpointAddr::make(CarrierKind carrier, const SocketAddr& addr) {
    // Only the first 4 bytes may go into an IPv4 record, because address() tells the two families
    // apart by length alone.
    const std::size_t n = addr.v6 ? 16 : 4;
    return of(carrier, Value(std::span<const std::uint8_t>(addr.ip.data(), n)), addr.port);
}

EndpointAddr EndpointAddr::ble(const ble::BleAddr& addr, std::uint16_t channel) {
    return of(CarrierKind::Ble, Value(addr.bytes()), channel);
}

EndpointAddr EndpointAddr::named(CarrierKind carrier, std::string_view host, std::uint16_t port) {
    return of(carrier, Value(host), port);
}

std::optional<CarrierKind> EndpointAddr::carrier() const {
    if (const auto k = uint_of(record_, 1)) {
        if (*k == 1) return CarrierKind::Udp;
        if (*k == 2) return CarrierKind::Tcp;
        // A number other than 1 and 2, say 7, is a carrier unknown here.
        return std::nullopt;
    }
    if (is_ble_tag(record_)) return CarrierKind::Ble;
    return std::nullopt;
}

std::optional<Address> EndpointAddr::address() const {
    const auto c = carrier();
    // An empty carrier is refused too, since an empty optional is unequal to both values.
    if (c != CarrierKind::Udp && c != CarrierKind::Tcp) return std::nullopt;
    const Value* v = record_.get(2);
    if (!v) return std::nullopt;
    if (const auto* b = v->as_bytes()) {
        if (b->size() == 4) {
            asio::ip::address_v4::bytes_type a;
            std::copy(b->begin(), b->end(), a.begin());
            return Address(asio::ip::address(asio::ip::address_v4(a)));
        }
        if (b->size() == 16) {
            asio::ip::address_v6::bytes_type a;
            std::copy(b->begin(), b->end(), a.begin());
            return Address(asio::ip::address(asio::ip::address_v6(a)));
        }
        return std::nullopt;
    }
    // A host name is returned unresolved and unchecked. Even the written form of an IP address
    // stays a string here, so socket_addr gives none for it.
    if (const auto* t = v->as_text()) return Address(*t);
    return std::nullopt;
}

std::optional<SocketAddr> EndpointAddr::socket_addr() const {
    const auto a = address();
    if (!a) return std::nullopt;
    const auto* ip = std::get_if<asio::ip::address>(&*a);
    if (!ip) return std::nullopt;
    const auto port = port_field(record_);
    if (!port) return std::nullopt;
    SocketAddr s;
    if (ip->is_v4()) {
        const auto b = ip->to_v4().to_bytes();
        std::copy(b.begin(), b.end(), s.ip.begin());
    } else {
        const auto b = ip->to_v6().to_bytes();
        std::copy(b.begin(), b.end(), s.ip.begin());
        s.v6 = true;
    }
    s.port = *port;
    return s;
}

std::optional<std::uint16_t> EndpointAddr::port() const {
    // A valid field 3 is not enough: without a known carrier the port is withheld.
    if (!carrier()) return std::nullopt;
    return port_field(record_);
}

std::optional<std::pair<ble::BleAddr, std::uint16_t>> EndpointAddr::ble_addr() const {
    if (!is_ble_tag(record_)) return std::nullopt;
    const Value* v = record_.get(2);
    if (!v || !v->as_bytes() || v->as_bytes()->size() != 6) return std::nullopt;
    const auto port = port_field(record_);
    if (!port) return std::nullopt;
    std::array<std::uint8_t, 6> bytes{};
    std::copy(v->as_bytes()->begin(), v->as_bytes()->end(), bytes.begin());
    // The record holds six address bytes and no address type, so the type is filled in the same
    // way for each address.
    return std::pair{ble::BleAddr(ble::BleAddr::random_type, bytes), *port};
}

}  // namespace velkaron_contact::endpoint
