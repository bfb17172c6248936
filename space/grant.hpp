#pragma once
// Host grants: the signed statement with which a host device agrees to serve a person (its
// services, endpoints, quota and encryption key), and the endpoint records that say where a
// host is reached. Grants travel as opaque bytes and are opened again by every reader.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "encoding/value.hpp"

namespace velkaron_space::grant {

using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_crypto::sign::SigningKey;
using velkaron_encoding::value::Record;
using Id32 = std::array<std::uint8_t, 32>;

// An IP address with a port; IPv6 addresses carry flow information 0 and scope 0.
struct SocketAddress {
    std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// One endpoint record {1: form, 2: host, 3: port, others kept}, held whole so that fields and
// forms this version does not know travel on unchanged.
class Endpoint {
  public:
    // A copy of the record; nothing is checked.
    static Endpoint from_record(Record record);
    // "192.0.2.7:4433", "[2001:db8::1]:4433" or "myhost:4433" to {1: 2, 2: host, 3: port};
    // none when the text has no colon, an empty host or a port that is no decimal number of
    // at most 65535 (one leading '+' allowed). Names are never looked up.
    static std::optional<Endpoint> parse(std::string_view text);

    const Record& record() const noexcept { return record_; }
    // The address in its text form (IPv6 compressed as RFC 5952 writes it), or the text host;
    // none for an unknown form or a host of another shape.
    std::optional<std::string> host() const;
    std::optional<std::uint16_t> port() const;
    // Only for a host that reads as an IP address.
    std::optional<SocketAddress> socket_addr() const;
    bool usable() const;
    // "host:port", "[host]:port" for a host holding a colon, or
    // "(an address this version cannot use)".
    std::string to_string() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;

  private:
    explicit Endpoint(Record record) : record_(std::move(record)) {}
    bool known_form() const;
    Record record_;
};

// The text of an IPv6 address as RFC 5952 writes it: lower-case hexadecimal, no leading zeros,
// the first longest run of two or more zero groups as "::", and "::ffff:" with a dotted quad
// for an IPv4-mapped address.
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

// What a host allows; each limit optional.
struct Quota {
    std::optional<std::uint64_t> waiting;      // envelopes that may wait at the host
    std::optional<std::uint64_t> daily;        // envelopes that may be left in a day
    std::optional<std::uint64_t> relay_bytes;  // relay bytes in a UTC day

    // Fields 1, 2, 3, each absent or an integer of 0 or more.
    static std::optional<Quota> from_record(const Record& record);
    // The older class record: field 1 an integer of 0 or more (not kept), fields 2, 3, 4 the
    // limits.
    static std::optional<Quota> from_class(const Record& record);
    Record to_record() const;

    friend bool operator==(const Quota&, const Quota&) = default;
};

struct Grant {
    // Record fields 5 and 6, carried through unchanged.
    std::optional<std::uint64_t> field5;
    std::optional<std::uint64_t> field6;
    std::optional<Quota> quota;
    // Stream service numbers opened to the hosted person.
    std::vector<std::uint64_t> services;
    std::vector<Endpoint> endpoints;
    // The host device's encryption key.
    HybridPublicKey key;
    // The person whose device serves, and the person served.
    Id32 host_id{};
    Id32 hosted_id{};
    // The key of the first signature; set by open, not read by sign.
    Id32 signer{};

    // The encoded signed object of the grant record, signed by the key. Numbers above what a
    // record holds are written as its largest integer.
    std::vector<std::uint8_t> sign(const SigningKey& signing_key) const;
    // None unless the bytes are a well-formed grant whose every signature verifies (at least
    // one). The signer is not compared with any field: callers check that it is a device of
    // the host identity before they trust the grant.
    static std::optional<Grant> open(std::span<const std::uint8_t> bytes);

    friend bool operator==(const Grant&, const Grant&) = default;
};

}  // namespace velkaron_space::grant
