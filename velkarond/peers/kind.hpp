#pragma once
// Who sits at the other end of a session: the kind the hub gives each
// admitted peer, which decides everything the services let it do.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace velkarond::daemon {

using Key32 = std::array<std::uint8_t, 32>;
using Token16 = std::array<std::uint8_t, 16>;

namespace peer {
// Another device of this person's own identity.
struct Own {
    Key32 device{};
    bool operator==(const Own&) const = default;
};
// The counterpart of the device pairing now in progress.
struct PairingAdmin {
    Key32 value{};
    bool operator==(const PairingAdmin&) const = default;
};
// A device not yet known, let in to prove that it restores this identity.
struct Restoring {
    bool operator==(const Restoring&) const = default;
};
// Such a device after it has proved itself.
struct Proven {
    bool operator==(const Proven&) const = default;
};
// A device of a contact who connects.
struct Contact {
    Key32 person{};
    Key32 device{};
    bool operator==(const Contact&) const = default;
};
// A person met through an invitation still being turned into a contact.
struct Inviting {
    Key32 person{};
    std::optional<Key32> invitation;
    bool operator==(const Inviting&) const = default;
};
// A peer that came in with a mailbox token this device handed out.
struct Token {
    Token16 token{};
    bool operator==(const Token&) const = default;
};
struct Stranger {
    bool operator==(const Stranger&) const = default;
};
}  // namespace peer

// Equality compares the variant, then its data.
using PeerKind = std::variant<peer::Own, peer::PairingAdmin, peer::Restoring, peer::Proven,
                              peer::Contact, peer::Inviting, peer::Token, peer::Stranger>;

template <class K>
bool is(const PeerKind& kind) {
    return std::holds_alternative<K>(kind);
}

}  // namespace velkarond::daemon
