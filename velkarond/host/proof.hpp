#pragma once
// Restore proofs: the message a restoring device signs with the identity's
// root key, bound to one link session; the host's check of it, which marks
// the peer proven; and the reading of the host's answer on the restoring side.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "encoding/value.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/net/serve_handlers.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::host {

using Key32 = std::array<std::uint8_t, 32>;
using ProofMessage = std::array<std::uint8_t, 48>;

// "velkaron restore" and the session's final handshake hash.
ProofMessage proof_message(const Key32& handshake_hash);
// None for a session that is not the link's own.
std::optional<ProofMessage> proof_message(const daemon::PeerSession& session);

// The refusal record {0: 0, 1: code}.
velkaron_encoding::value::Record error(std::uint64_t code);

// The identity id when the proof record holds a 32-byte key and a 64-byte
// signature over the message, and `identity_of` says that key is the root
// of this device's identity (it gives the identity's id then).
std::optional<Key32> check_proof(const ProofMessage& message, const velkaron_encoding::value::Record& proof,
                                 const std::function<std::optional<Key32>(const Key32& key)>& identity_of);

// The host's check over the session the stream belongs to; on success the
// peer's key joins the hub's proven set.
std::optional<Key32> prove(daemon::Daemon& hub, const daemon::PeerSession& session,
                           const velkaron_encoding::value::Record& proof);
// The same check with the message, the identity and the proven set given.
std::optional<Key32> prove(const ProofMessage& message, const daemon::PeerSession& session,
                           const velkaron_encoding::value::Record& proof,
                           const std::function<std::optional<Key32>(const Key32& key)>& identity_of,
                           const std::function<void(const Key32& peer)>& set_proven);

// An incoming session let in under the restore allowance whose peer is not proven.
bool is_unproven(daemon::Daemon& hub, const daemon::PeerSession& session);

// The restoring side's reading of the one answer (none: the stream ended):
// the host's identity id, or why the restore cannot go on.
std::expected<Key32, Error> read_answer(const std::optional<velkaron_encoding::value::Value>& answer);

// `prove` as the stream dispatch's handler of Core(6).
std::shared_ptr<net::HostProofs> proofs(daemon::Daemon& hub);

}  // namespace velkarond::host
