#pragma once
// Sync messages on Core(1) link streams: opening, sending, receiving under
// a size limit and a time limit, and draining without keeping anything.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "link/session.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::net {

using velkaron_link::session::Stream;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t MIB48 = 50'331'648;
// One sealed entry of 256 KiB and its framing: honest packers send no more
// to people other than the own devices.
inline constexpr std::size_t OTHER_MESSAGE = 263'168;
inline constexpr std::size_t OTHER_FIRST = 262'144;

// The devices of the person and those restoring it get the large limits.
bool own_like(const daemon::PeerKind& kind);
// The first message's limit of a Core(1) stream from a peer of that kind.
std::size_t first_limit(const daemon::PeerKind& kind);
// The limit of every later message on a Core(1) stream with that peer.
std::size_t message_limit(const daemon::PeerKind& kind);

std::expected<Stream, Error> open_sync(const daemon::PeerSession& session, velkaron_link::session::Priority priority);
asio::awaitable<std::expected<void, Error>> send(Stream& stream, const Message& message);

// The next message's value; none when the peer ended the stream. Fails
// with "timed out" when nothing came within the wait.
asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, Error>> receive(
    Stream& stream, std::size_t limit, Duration wait);

// Reads past the next message without keeping it: true when there was
// one, false at the end of the stream or when the wait ran out.
asio::awaitable<std::expected<bool, Error>> skip(Stream& stream, std::size_t limit, Duration wait);

}  // namespace velkarond::net
