// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/host/restore.hpp"

#include <map>
#include <mutex>

#include "link/carrier.hpp"
#include "link/endpoint.hpp"
#include "link/frame.hpp"
#include "link/session.hpp"
#include "platform/semaphore.hpp"
#include "platform/tcp.hpp"
#include "platform/timer.hpp"
#include "space/grant.hpp"
#include "sync/set.hpp"
#include "velkarond/host/deliver.hpp"
#include "velkarond/host/enable.hpp"
#include "velkarond/host/proof.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/peers/resolved.hpp"
#include "velkarond/store/recovery_words.hpp"

namespace velkarond::host {

namespace {

using namespace std::chrono_literals;
using velkaron_link::LinkError;
using velkaron_link::carrier::CarrierKind;
using velkaron_link::frame::Priority;
using velkaron_link::frame::Service;

// Limits the wait for the host's single answer to the proof, not the connecting, which has its own
// limits in dial.
constexpr auto answer_wait = 20s;
constexpr auto probe_wait = 3s;
// Caps the answer a host may send; the expected one is a small record with a 32-byte id.
constexpr std::size_t answer_limit = 4096;

// One restore at a time on a hub: two would both add this device to an
// identity, perhaps two different ones.
velkaron_platform::semaphore::Semaphore restore_lock(const daemon::Daemon& hub) {
    static std::mutex mutex;
    static std::map<const daemon::Daemon*, velkaron_platform::semaphore::Semaphore> locks;
    // The mutex covers only the map lookup. The first call for a hub creates its semaphore with
    // one permit, and later calls find that same entry.
    std::lock_guard held(mutex);
    return locks.try_emplace(&hub, 1).first->second;
}

// The link's connect to a device that knows nothing of this one: the host
// is named by its X25519 key alone, and the handshake proves it holds it.
asio::awaitable<std::expected<daemon::SessionRef, LinkError>> dial(daemon::Daemon& hub, SocketAddr addr,
                                                                   const Key32& key) {
    const auto target = [&](CarrierKind carrier, std::chrono::seconds limit) {
        velkaron_link::endpoint::Target t;
        t.addr = addr;
        t.carrier = carrier;
        t.peer_static = key;
        t.restore = true;
        t.limit = limit;
        return t;
    };
    // UDP is tried first when the endpoint has such a socket, then TCP, so one address can take
    // about 2 s plus 3 s before it is given up.
    if (hub.endpoint.udp_addr()) {
        auto got = co_await hub.endpoint.connect(target(CarrierKind::Udp, 2s));
        if (got) co_return daemon::link_session(std::move(*got));
        // Closed ends the attempt without trying TCP; other UDP failures are logged and fall
        // through to it.
        if (got.error().kind == LinkError::Kind::Closed) co_return std::unexpected(got.error());
        logger("velkarond::host").debug("over UDP: {}", got.error().display());
    }
    auto got = co_await hub.endpoint.connect(target(CarrierKind::Tcp, 3s));
    if (!got) co_return std::unexpected(got.error());
    co_return daemon::link_session(std::move(*got));
}

// The name to look up: host, colon, port, with a host holding ':' bracketed.
std::string lookup_text(const velkaron_space::grant::Endpoint& at) {
    // Both values are dereferenced unchecked, so the caller must have made sure they exist, as
    // open_restore does. Host "::1" with port 4000 gives "[::1]:4000", while "home" gives
    // "home:4000".
    const std::string host = *at.host();
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(*at.port());
}

}  // namespace

// Runs after dial has failed and turns the link error into advice for the person. The probe's
// result matters only for a timeout, where it separates a silent address from one that accepts TCP
// but did not complete the handshake.
asio::awaitable<Error> not_reached(const std::string& at, SocketAddr addr, LinkError error) {
    auto probe = co_await velkaron_platform::timer::timeout(
        probe_wait, velkaron_platform::tcp::Stream::connect(velkaron_link::carrier::tcp_endpoint(addr)));
    // The outer result is empty when the probe ran out of time, the inner one when the connect
    // failed; both must hold before the stream is touched.
    const bool connected = probe && *probe;
    if (connected) (*probe)->close();
    switch (error.kind) {
        case LinkError::Kind::Io:
            co_return Error("nothing is listening at " + at + " (" + error.io +
                            "). Check the address against your recovery sheet, and that the device is on.");
        case LinkError::Kind::Timeout:
            // Something accepted plain TCP here, so the address is probably right and the key is
            // the likelier mistake.
            if (connected)
                co_return Error("a device at " + at +
                                " does not answer to that key. Check the key against your recovery sheet; that device "
                                "may also have stopped being a host.");
            co_return Error("no answer from " + at +
                            ". Check the address against your recovery sheet, that the device is on, and that no "
                            "firewall is in the way.");
        default:
            co_return Error("could not restore from " + at + ": " + error.display());
    }
}

asio::awaitable<std::expected<daemon::SessionRef, Error>> open_restore(daemon::Daemon& hub, const std::string& at,
                                                                       std::span<const std::uint8_t> key) {
    using Out = std::expected<daemon::SessionRef, Error>;
    // The length is checked before the copy into the fixed 32-byte array below, and before any
    // lookup or connection is made.
    if (key.size() != 32) co_return Out(std::unexpect, Error("a host's key is its 32 bytes"));
    const auto endpoint = velkaron_space::grant::Endpoint::parse(at);
    if (!endpoint || !endpoint->host() || !endpoint->port()) co_return Out(std::unexpect, not_an_address(at));
    Key32 host_key{};
    std::ranges::copy(key, host_key.begin());
    const std::string text = lookup_text(*endpoint);
    auto answer = co_await resolved::lookup(text);
    const auto addrs = resolved::remembered(hub.paths.resolved(), text, answer);
    // This stands if there is no address to try. Otherwise each failure replaces it, so the person
    // sees the reason for the last address only.
    Error last("cannot find " + at);
    for (const auto& addr : addrs) {
        auto got = co_await dial(hub, addr, host_key);
        if (!got) {
            last = co_await not_reached(at, addr, got.error());
            continue;
        }
        // restore reads device_key through this identity later, so a session without one must not
        // leave here. Such a peer ends the search, and the remaining addresses are not tried.
        if (!(*got)->peer_identity()) {
            (*got)->close("did not say who it is");
            co_return Out(std::unexpect, Error("that device did not say who it is"));
        }
        co_return Out(std::move(*got));
    }
    co_return Out(std::unexpect, std::move(last));
}

// Leaves the session open on failure; restore closes it when this returns an error.
asio::awaitable<std::expected<Key32, Error>> send_proof(const daemon::SessionRef& session,
                                                        const velkaron_crypto::sign::SigningKey& root) {
    using Out = std::expected<Key32, Error>;
    const auto* link = session->link();
    if (!link) co_return Out(std::unexpect, Error("the session has no link"));
    auto opened = link->open_stream(Service::core_service(6), Priority::Interactive);
    if (!opened) co_return Out(std::unexpect, Error(opened.error().display()));
    auto stream = std::move(*opened);
    // The signature covers this session's handshake hash, so it does not verify on another
    // session. The message itself stays here, since the host computes its own.
    const auto message = proof_message(link->handshake_hash());
    const auto signature = root.sign(message);
    const auto& public_key = root.public_key();
    // The field numbers must match what check_proof reads: 1 is the 32-byte public key and 2 the
    // 64-byte signature.
    auto request = velkaron_encoding::value::Record()
                       .with(0, std::uint64_t{5})
                       .with(1, velkaron_encoding::value::Bytes(public_key.begin(), public_key.end()))
                       .with(2, velkaron_encoding::value::Bytes(signature.begin(), signature.end()));
    if (auto sent = co_await stream.send_message(velkaron_encoding::value::Value(std::move(request))); !sent)
        co_return Out(std::unexpect, Error(sent.error().display()));
    // Three layers come back: no result in time, a receive error, or an optional value. An empty
    // value means the stream ended, which read_answer reports as a closed connection.
    auto got = co_await velkaron_platform::timer::timeout(answer_wait, stream.recv_message_max(answer_limit));
    if (!got) co_return Out(std::unexpect, Error("that device did not answer"));
    if (!*got) co_return Out(std::unexpect, Error(got->error().display()));
    co_return read_answer(**got);
}

asio::awaitable<std::expected<std::string, Error>> restore(std::shared_ptr<daemon::Daemon> hub,
                                                           velkaron_crypto::bip39::SecretText words, std::string at,
                                                           std::vector<std::uint8_t> key) {
    using Out = std::expected<std::string, Error>;
    // The permit is held until this coroutine ends, so the check that the device belongs to no one
    // still holds against other restores when the new entry is taken in.
    auto permit = co_await restore_lock(*hub).acquire();
    if (!permit) co_return Out(std::unexpect, Error("this service is stopping"));
    // 1. Only a device that belongs to no one restores.
    if (hub->core()->identity)
        co_return Out(std::unexpect, Error("this device already belongs to someone. Nothing was changed."));
    // 2, 3. The words and the root key they give.
    auto phrase = velkaron_crypto::bip39::RecoveryPhrase::parse(words.view());
    // Cleared before the parse result is looked at, so the text is wiped for bad words too. The
    // parsed phrase stays, as step 10 needs it again.
    words.clear();
    if (!phrase) co_return Out(std::unexpect, Error(recovery::plain(phrase.error())));
    const velkaron_crypto::sign::SigningKey root = phrase->root_signing_key();
    // 4 to 6. The host, reached.
    auto session = co_await open_restore(*hub, at, key);
    if (!session) co_return Out(std::unexpect, std::move(session.error()));
    // 7. The proof.
    auto identity = co_await send_proof(*session, root);
    // The hub has not been given the session yet, so it is closed here, and no joining state has
    // been set.
    if (!identity) {
        (*session)->close("restore refused");
        co_return Out(std::unexpect, std::move(identity.error()));
    }
    // 8. The joining state, and the session handed to the hub.
    const auto shown = (*session)->peer_identity();
    // Filled in before on_session, so the joining state is already there when the hub receives the
    // session.
    daemon::PairingUnderWay joining;
    joining.name = at;
    joining.addr = (*session)->remote_addr();
    joining.value = *identity;
    joining.peer_key = (*session)->peer_key();
    joining.device_key = shown->device_key;
    *hub->sessions->pairing() = std::move(joining);
    hub->sessions->on_session(*session);
    hub->bump();
    // 9. The identity's log.
    const Key32 label = velkaron_sync::identity_log_label(*identity);
    // The log has to be fetched before the next step, which adds an entry to that identity.
    if (auto fetched = co_await net::reconcile(hub, *session, label); !fetched)
        co_return Out(std::unexpect, std::move(fetched.error()));
    // 10. The entry that adds this device.
    core::WrittenEntry entry;
    {
        // The core handle lives only in this block. The entry is moved out so that the handle is
        // released before the next co_await, and other work is not blocked while the host answers.
        auto core = hub->core();
        auto made = core->add_restoring_device(*identity, *phrase);
        if (!made) co_return Out(std::unexpect, std::move(made.error()));
        entry = std::move(*made);
    }
    // 11. The host takes it.
    if (auto given = co_await net::deliver(*session, label, entry.bytes, entry.id); !given)
        co_return Out(std::unexpect, std::move(given.error()));
    // 12. And this device, which then belongs to the identity.
    const std::vector<core::Bytes> objects{entry.bytes};
    // Comes after the delivery, so if the host does not take the entry, this device does not take
    // it in either. The source names the identity being joined, because the device does not belong
    // to it until this succeeds.
    auto taken = hub->sessions->ingest(label, objects, daemon::Source{daemon::Source::Kind::Joining, *identity});
    if (!taken) co_return Out(std::unexpect, std::move(taken.error()));
    co_return Out(std::move(at));
}

}  // namespace velkarond::host
