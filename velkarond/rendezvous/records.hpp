#pragma once
// The records of rendezvous streams (link services 4 and 5): address and
// found records, the requests, notices and answers, each written and read
// here so that both sides agree to the byte. Readers take outside input and
// bound what they keep: 8 addresses a list, 64 entries of heard and found
// lists.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoding/value.hpp"
#include "link/path.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::rendezvous {

using daemon::Key32;
using daemon::Token16;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_link::carrier::SocketAddr;

// The two link stream services.
inline constexpr std::uint64_t rendezvous_service = 4;
inline constexpr std::uint64_t relay_service = 5;

// Operations of service 4.
namespace op {
inline constexpr std::uint64_t present = 1;
inline constexpr std::uint64_t connect = 2;
inline constexpr std::uint64_t incoming = 3;
inline constexpr std::uint64_t heard = 4;
inline constexpr std::uint64_t answer = 5;
// Operations of service 5.
inline constexpr std::uint64_t relay = 1;
inline constexpr std::uint64_t relay_opened = 2;
}  // namespace op

// Codes of error answers {0: 0, 1: code}.
namespace code {
// Not one of this person's devices and no accepted mailbox token.
inline constexpr std::uint64_t not_allowed = 1;
// An operation this asker may not use here, or a relay naming no device.
inline constexpr std::uint64_t not_yours = 3;
// The wanted device cannot be relayed to from here.
inline constexpr std::uint64_t cannot_relay = 4;
// Not relaying now, or a token connect repeated within a second.
inline constexpr std::uint64_t not_now = 5;
}  // namespace code

// Bounds on what one message may make this device hold or do.
inline constexpr std::size_t max_message = 65536;
inline constexpr std::size_t max_addresses = 8;
inline constexpr std::size_t max_heard = 64;
inline constexpr std::size_t max_found = 64;

// The op: field 0 when it is a non-negative integer.
std::optional<std::uint64_t> op_of(const Record& request);

// {1: 1, 2: ip bytes, 3: port}.
Record address_record(const SocketAddr& addr);
// A record with carrier 1 or 2, 4 or 16 address bytes (the family follows
// the length) and a port up to 65535; none for anything else.
std::optional<SocketAddr> read_address(const Value& value);
// Every address, as a list of address records.
Value address_list(std::span<const SocketAddr> addrs);
// The addresses among the first 8 elements of a list field; none for an
// absent field or one that is not a list.
std::vector<SocketAddr> read_addresses(const Value* field);

// What a helper tells of one device: its link key, the address the helper
// sees it at, and the addresses it reported.
struct Found {
    Key32 key{};
    std::optional<SocketAddr> observed;
    std::vector<SocketAddr> addresses;
    bool operator==(const Found&) const = default;
};
Record found_record(const Found& found);
// Needs a 32-byte field 1; a missing or malformed field 4 reads as no
// addresses, a malformed field 2 as no observed address.
std::optional<Found> read_found(const Value& value);
// The found records among the first 64 elements of a list field.
std::vector<Found> read_found_list(const Value* field);
// The reported addresses, then the observed one when not among them.
std::vector<SocketAddr> all_addresses(const Found& found);

// Addresses heard for another device (the heard notice's entries).
struct Heard {
    Key32 device{};
    std::vector<SocketAddr> addresses;
    bool operator==(const Heard&) const = default;
};

// The address a helper sees a session's peer at: its remote address over
// UDP when not relayed; none over TCP, Bluetooth or a relay.
std::optional<SocketAddr> observed(const daemon::PeerSession& session);
// Same IP family and address, ports not compared.
bool same_ip(const SocketAddr& a, const SocketAddr& b);

// ---- service 4 ----
// {0: 1, 1: own addresses}.
Record present_request(std::span<const SocketAddr> addrs);
// {0: 1}: a presence was taken.
Record present_answer();
// {0: 2, 2: own device key, 3: contact}.
Record connect_request(const Key32& own_device, const std::optional<Key32>& contact);
// {0: 2, 1: token}.
Record token_connect(const Token16& token);
// {0: 2, 1: found records}.
Record connect_answer(std::span<const Found> found);
// {0: 3, 1: looking device's link key, 2: its observed address, 3: token,
// 4: its reported addresses}; absent parts are left out.
struct Incoming {
    Key32 looking{};
    std::optional<SocketAddr> observed;
    std::optional<Token16> token;
    std::optional<std::vector<SocketAddr>> addresses;
};
Record incoming_notice(const Incoming& notice);
// The first 64 entries; the writer of a longer list writes only those.
Record heard_notice(std::span<const Heard> heard);
// The entries among the first 64 records of field 1 that carry a 32-byte
// device key; nothing when field 1 is not a list of records.
std::vector<Heard> read_heard(const Record& notice);
// {0: 5, 1: looking device's link key, 2: 1 or 0}.
Record answer_notice(const Key32& looking, bool knows);

// ---- service 5 ----
// {0: 1, 1: token (holders only), 2: wanted device key}.
Record relay_request(const std::optional<Token16>& token, const Key32& wanted_device);
// {0: 1, 1: relay id}.
Record relay_answer(std::uint32_t id);
// The relay id of an answer; none without field 1 or with one of 2^32 or more.
std::optional<std::uint32_t> read_relay_id(const Record& answer);
// {0: 2, 1: relay id, 2: the other end's link key}.
Record relay_opened_notice(std::uint32_t id, const Key32& other_end);

// The error answer {0: 0, 1: code}.
Record error(std::uint64_t code);
// The code of an error answer {0: 0, 1: code}; none for any other record.
std::optional<std::uint64_t> error_code(const Record& answer);

// Exactly N bytes in the field; none otherwise.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const Record& record, std::uint64_t field) {
    const auto* v = record.get(field);
    const auto* b = v ? v->as_bytes() : nullptr;
    if (!b || b->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

}  // namespace velkarond::rendezvous
