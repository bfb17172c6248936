#pragma once
// What a peer may do with one set, and the small steps every sync path
// shares: reading a message out of a received value, the ids of received
// objects, and settling a fetch round in the hub's spread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "encoding/value.hpp"
#include "sync/error.hpp"
#include "sync/message.hpp"

namespace velkarond::daemon {
class Daemon;
namespace peer {
struct Contact;
}  // namespace peer
}  // namespace velkarond::daemon

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::net {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using velkaron_sync::message::Message;

struct KeyHash32 {
    std::size_t operator()(const Key32& k) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | k[i];
        return h;
    }
};


// What a peer may do with one set: read (want), write (push objects and
// announce ids), or less. Where a log is named, `key` is its identity.
struct Access {
    enum class Kind : std::uint8_t { Full = 0, PairingLog = 1, PersonLog = 2, ReadOnly = 3, PushOnly = 4, Refused = 5 };
    Kind kind = Kind::Refused;
    Key32 key{};

    static Access full() { return {Kind::Full, {}}; }
    static Access read_only() { return {Kind::ReadOnly, {}}; }
    static Access push_only() { return {Kind::PushOnly, {}}; }
    static Access refused() { return {Kind::Refused, {}}; }
    static Access pairing_log(const Key32& k) { return {Kind::PairingLog, k}; }
    static Access person_log(const Key32& k) { return {Kind::PersonLog, k}; }

    // May ask for objects.
    bool reads() const { return kind == Kind::Full || kind == Kind::PersonLog || kind == Kind::ReadOnly; }
    // May hand objects to this device.
    bool writes() const { return kind != Kind::ReadOnly && kind != Kind::Refused; }
    // May announce ids that this device then fetches.
    bool announces() const { return kind == Kind::Full || kind == Kind::PersonLog || kind == Kind::PushOnly; }
    bool operator==(const Access&) const = default;
};

const char* access_name(Access::Kind kind);

// What a contact's device may do with a set, by the core's records; the
// own log is none before this device has an identity.
Access contact_access_of(const core::Core& core, const std::optional<Key32>& own_log,
                         const daemon::peer::Contact& contact, const Key32& label);

// Why a received value is not a sync message: not a record (no sync
// error), or the sync error of reading the record.
struct NotMessage {
    std::optional<velkaron_sync::error::SyncError> sync;
    std::string text() const;
};

std::expected<Message, NotMessage> from_value(const velkaron_encoding::value::Value& value);
velkaron_encoding::value::Value to_value(const Message& message);

// Per object its id, or none when it is no object of the set: identity
// logs name entries by their entry id, every other set by the hash.
std::vector<std::optional<Key32>> object_ids(daemon::Daemon& hub, const Key32& label, const Access& access,
                                             std::span<const Bytes> objects);

// One fetch round of a peer settled in the hub's spread: the core lock,
// then the spread lock.
void settle(daemon::Daemon& hub, const Key32& label, const Key32& peer, std::span<const Key32> ids);

// "{first 4 bytes as hex}".
std::string short_id(const Key32& key);

}  // namespace velkarond::net
