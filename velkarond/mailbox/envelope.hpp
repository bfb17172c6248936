#pragma once
// Envelopes: one sealed entry of a space, or the list of its heads, sealed
// under the epoch's mailbox key so that a host keeps it without reading it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "encoding/value.hpp"

namespace velkarond::mailbox {

using EpochId = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using Id32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t envelope_kind = 11;
inline constexpr std::uint64_t payload_kind = 7;

// The payload carried bytes: one sealed entry, copied out.
struct EntryBytes {
    Bytes bytes;
    bool operator==(const EntryBytes&) const = default;
};
// The payload carried the space's heads.
struct HeadIds {
    std::vector<Id32> ids;
    bool operator==(const HeadIds&) const = default;
};
// Anything else, for whatever reason.
struct Nothing {
    bool operator==(const Nothing&) const = default;
};
using Opened = std::variant<EntryBytes, HeadIds, Nothing>;

// Seals bytes (a sealed entry) or any value (a heads message) under the
// key; a fresh nonce each time. Cannot fail.
Bytes seal(const EpochId& epoch, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> payload);
Bytes seal(const EpochId& epoch, std::span<const std::uint8_t, 32> key, velkaron_encoding::value::Value payload);
inline Bytes seal(const EpochId& epoch, std::span<const std::uint8_t, 32> key, const Bytes& payload) {
    return seal(epoch, key, std::span<const std::uint8_t>(payload));
}

// Never says why an envelope did not open.
Opened open_envelope(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> key);

// Field 1 when it is 16 bytes; the kind is not looked at.
std::optional<EpochId> epoch_of(std::span<const std::uint8_t> envelope);

}  // namespace velkarond::mailbox
