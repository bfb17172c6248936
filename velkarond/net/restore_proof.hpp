#pragma once
// Core(6): a device admitted through the restore opening proves that it
// holds the recovery words, before it may use any other service.

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "velkarond/net/serve.hpp"

namespace velkarond::host {

using net::Key32;
using net::Record;
using net::Value;

// The proof held: the identity's id goes back.
struct Proven {
    Key32 identity{};
};
// Answered with the refusal of this code.
struct Refused {
    std::uint64_t code = 0;
};
// The session must be closed with "prove first".
struct CloseFirst {};
using ProofOutcome = std::variant<Proven, Refused, CloseFirst>;

// What the proof message asks: `prove` checks a prove request (op 5);
// `unproven` tells whether the session is a restoring one not proven yet.
ProofOutcome answer_proof(const Value& message,
                          const std::function<std::optional<Key32>(const Record&)>& prove,
                          bool unproven);

// An incoming session admitted through the restore opening whose peer key
// is not proven.
bool is_unproven(const net::Services& services, const daemon::PeerSession& session);

asio::awaitable<net::Done> serve(std::shared_ptr<const net::Services> services,
                                 net::SessionRef session, net::Stream stream);

}  // namespace velkarond::host
