#pragma once
// One rendezvous request on a link stream of its own: sent, its sending
// side closed, and its one answer awaited within 5 s (`call`), or sent
// without waiting (`tell_device`). The mailbox's deposits ride on `call`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "platform/runtime.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::rendezvous {

using velkaron_encoding::value::Record;

// The core link services these requests travel on.
namespace service {
inline constexpr std::uint64_t mailbox = 3;
inline constexpr std::uint64_t rendezvous = 4;
inline constexpr std::uint64_t relay = 5;
}  // namespace service

// The most an answer may take on the wire.
inline constexpr std::size_t answer_limit = 65536;
// How long a call waits for everything: open, send, close and answer.
inline constexpr std::chrono::seconds call_limit{5};

// Sends the request and reads its answer record; the error is the link's,
// "no answer in time", "no reply" or "not a record".
asio::awaitable<std::expected<Record, Error>> call(std::uint64_t service, daemon::SessionRef session,
                                                   Record request,
                                                   std::chrono::steady_clock::duration limit = call_limit);

// Sends the request in a task of its own on `runtime`; failures end it
// silently.
void tell_device(velkaron_platform::runtime::Handle runtime, std::uint64_t service,
                 daemon::SessionRef session, Record request);

// The mailbox's leave step for one host session: each (entry id, sealed
// envelope) in order, until the host refuses one; the ids delivered.
using EntryId = std::array<std::uint8_t, 32>;
asio::awaitable<std::vector<EntryId>> deposit(daemon::SessionRef host, daemon::Token16 token,
                                              std::vector<std::pair<EntryId, std::vector<std::uint8_t>>> envelopes);

}  // namespace velkarond::rendezvous
