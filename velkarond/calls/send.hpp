#pragma once
// Sending one call signal on a new real-time stream of core service 7: one
// message, then the sending side shut; nothing is read back.

#include <expected>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/session.hpp"
#include "velkarond/calls/signal.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

using Sent = std::expected<void, Error>;
using velkaron_link::session::Session;

asio::awaitable<Sent> send(Session session, Signal signal);

asio::awaitable<Sent> tell(Session session, Key32 key, CallId id, std::uint64_t kind);
asio::awaitable<Sent> join(Session session, Key32 key, CallId id, std::uint8_t note);
asio::awaitable<Sent> busy(Session session, Key32 key, CallId id);
asio::awaitable<Sent> tell_formats(Session session, Key32 key, CallId id, std::uint64_t kind,
                                   std::optional<Formats> formats);
// An end (kind 3) to every session of the person but those to the device
// of `session`, one after another; failures are dropped.
asio::awaitable<void> told_the_others(daemon::Daemon& hub, Session session, Key32 person,
                                      Key32 key, CallId id, std::optional<std::uint64_t> note);
asio::awaitable<void> told_these(std::vector<daemon::SessionRef> sessions, Key32 skip,
                                 Signal signal);

}  // namespace velkarond::calls
