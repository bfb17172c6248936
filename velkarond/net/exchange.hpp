#pragma once
// Exchange runs: the opening side (through net::reconcile) and the
// answering side of one reconciliation over one Core(1) stream, with the
// pushing of asked objects, the buffering of received ones, and the drain
// of streams from older software.

#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/net/fetcher.hpp"

namespace velkarond::net {

// Reconciles the set with the session's peer when its access lets it.
asio::awaitable<std::expected<void, Error>> reconcile(HubRef hub, daemon::SessionRef session, Key32 label);
asio::awaitable<std::expected<void, Error>> reconcile_as(HubRef hub, daemon::SessionRef session, Key32 label,
                                                         Access access);

}  // namespace velkarond::net

namespace velkarond::exchange {

using net::Access;
using net::Bytes;
using net::HubRef;
using net::Key32;
using net::Stream;

inline constexpr std::uint64_t TAKE_IN = 16'777'216;

struct Arrived {
    net::PackedObjects objects;
    std::uint64_t total = 0;

    void add(std::vector<Bytes> more);
    asio::awaitable<std::expected<void, Error>> take_in(HubRef hub, daemon::SessionRef session, const Key32& label,
                                                        const Access& access, bool final);
};

asio::awaitable<std::expected<void, Error>> open(HubRef hub, daemon::SessionRef session, Key32 label, Access access,
                                                 daemon::PeerKind kind);
asio::awaitable<std::expected<void, Error>> answer(HubRef hub, daemon::SessionRef session, Stream stream,
                                                   net::Message first, daemon::PeerKind kind);
// Sends the held objects of the ids, packed 256 ids per core-lock hold.
asio::awaitable<std::expected<void, Error>> push(daemon::Daemon& hub, Stream& stream, const Key32& label,
                                                 std::span<const Key32> ids);
// Drains the stream of a peer that runs older software, keeping nothing.
asio::awaitable<void> ignore(daemon::Daemon& hub, const daemon::PeerSession& session, Stream stream,
                             daemon::PeerKind kind);

}  // namespace velkarond::exchange
