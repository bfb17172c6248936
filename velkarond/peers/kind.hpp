#pragma once
// Who sits at the other end of a session: the kind of its peer, which
// decides what the daemon's services let that peer do.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace velkarond::daemon {

namespace peer {

using Bytes32 = std::array<std::uint8_t, 32>;

// Another device of this person's own identity.
struct Own {
    Bytes32 device{};
    friend bool operator==(const Own&, const Own&) = default;
};
// The counterpart of the device pairing now in progress, with the value
// the pairing state holds for it.
struct PairingAdmin {
    Bytes32 value{};
    friend bool operator==(const PairingAdmin&, const PairingAdmin&) = default;
};
// A device not known yet, let in to prove that it restores this identity.
struct Restoring {
    friend bool operator==(const Restoring&, const Restoring&) = default;
};
// Such a device after it has proved itself.
struct Proven {
    friend bool operator==(const Proven&, const Proven&) = default;
};
// A device of a contact who connects.
struct Contact {
    Bytes32 person{};
    Bytes32 device{};
    friend bool operator==(const Contact&, const Contact&) = default;
};
// Someone met through an invitation that is still becoming a contact.
struct Inviting {
    Bytes32 person{};
    std::optional<Bytes32> invitation;
    friend bool operator==(const Inviting&, const Inviting&) = default;
};
// A peer that came with a mailbox token this device handed out.
struct Token {
    std::array<std::uint8_t, 16> token{};
    friend bool operator==(const Token&, const Token&) = default;
};
// Anybody else.
struct Stranger {
    friend bool operator==(const Stranger&, const Stranger&) = default;
};

}  // namespace peer

// Two kinds are equal when their variant and its data are.
using PeerKind = std::variant<peer::Own, peer::PairingAdmin, peer::Restoring, peer::Proven,
                              peer::Contact, peer::Inviting, peer::Token, peer::Stranger>;

}  // namespace velkarond::daemon
