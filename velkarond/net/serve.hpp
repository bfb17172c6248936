#pragma once
// The stream server of one link session: every stream the peer opens is
// handed to its service's handler, after the checks of who may use it and
// under the size limit of its first message. The services and the hub's
// tables it answers from are gathered in `Services`, which the hub binds and
// tests fill with fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "blob/store.hpp"
#include "link/carrier.hpp"
#include "platform/runtime.hpp"
#include "sync/blob.hpp"
#include "velkarond/net/limiter.hpp"
#include "velkarond/net/requests_handlers.hpp"
#include "velkarond/net/serve_handlers.hpp"

namespace velkarond::net {

using velkaron_link::carrier::SocketAddr;
using velkaron_link::frame::Service;

struct Services {
    velkaron_platform::runtime::Handle runtime;

    // The hub's sessions: the class worked out now, the class recorded at
    // admission, the end of a session, the proven restoring devices, the
    // mailbox token a session was admitted with.
    std::function<PeerKind(const daemon::PeerSession&)> classify;
    std::function<std::optional<PeerKind>(const Key32& peer)> session_kind;
    std::function<void(const Key32& peer, std::uint64_t serial)> session_closed;
    std::function<bool(const Key32& peer)> is_proven;
    std::function<std::optional<Token16>(const daemon::PeerSession&)> token_of;
    // Plugged in and not on a metered network.
    std::function<bool()> helps;
    // Keeps the public ones among an own device's addresses.
    std::function<void(const Key32& device, std::span<const SocketAddr> addresses)> keep_outside;

    // The services of later parts; none until each joins the hub.
    std::shared_ptr<SyncService> sync;
    std::shared_ptr<Contacts> contacts;
    std::shared_ptr<Calls> calls;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<HostProofs> proofs;
    std::shared_ptr<rendezvous::Handlers> rendezvous;
    std::shared_ptr<hosting::Handlers> hosting;
    std::shared_ptr<rendezvous::PresenceTables> presence =
        std::make_shared<rendezvous::PresenceTables>();

    // Blob serving: the object store and the ids the storage clean-up holds
    // back. Without a store, blob streams are reset.
    std::shared_ptr<velkaron_blob::store::FsStore> objects;
    std::shared_ptr<velkaron_sync::blob::HeldBack> held_back =
        std::make_shared<velkaron_sync::blob::HeldBack>();
    // Each reply waits (its length in MiB) times this, one reply at a time.
    std::optional<std::chrono::milliseconds> blob_delay;

    // The speed test: offered or not, the limiter of the process, the phase
    // length, and how long the start message may take; a scripted server
    // answers in place of the built one when set.
    bool speedtest_offered = true;
    std::shared_ptr<SpeedtestServer> speedtest_script;
    std::shared_ptr<speedtest::Limiter> limiter = std::make_shared<speedtest::Limiter>();
    std::chrono::milliseconds speedtest_phase{10000};
    std::chrono::steady_clock::duration speedtest_start = std::chrono::seconds(10);

    // How often a session's peer is caught up again.
    std::chrono::steady_clock::duration resync = std::chrono::seconds(180);
};

// Serves the session's streams until it ends, then tells the hub with the
// session's serial. It starts the session's catch-up at once and again on
// every re-sync tick, never a second one while one runs.
asio::awaitable<void> serve(std::shared_ptr<const Services> services, SessionRef session,
                            std::uint64_t serial);

// One incoming stream, by its service.
asio::awaitable<Done> handle_stream(std::shared_ptr<const Services> services, SessionRef session,
                                    Stream stream);

// The refusal record {0: 0, 1: code} of the proof, rendezvous and relay
// services.
Record refusal(std::uint64_t code);

// "0a1b2c3d": the first 4 bytes of a key.
std::string short_key(const Key32& key);

}  // namespace velkarond::net
