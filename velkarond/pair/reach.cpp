// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/pair/reach.hpp"

#include <utility>
#include <vector>

#include "link/carrier.hpp"
#include "platform/timer.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::pair {

namespace {

namespace timer = velkaron_platform::timer;
using velkaron_link::carrier::CarrierKind;
using velkaron_link::carrier::SocketAddr;
using namespace std::chrono_literals;

constexpr int lan_passes = 10;
constexpr auto dial_again_for = 600s;
constexpr auto ble_handshake_within = 10s;

// True when all address bytes are zero: the wildcard a listener binds to, which names no device to
// dial.
bool unspecified(const SocketAddr& a) {
    return std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t b) { return b == 0; });
}

SocketAddr with_ip(const asio::ip::address& ip, std::uint16_t port) {
    return velkaron_link::carrier::socket_addr(asio::ip::udp::endpoint(ip, port));
}

void admit(daemon::Daemon& hub, velkaron_link::session::Session session) {
    hub.sessions->on_session(daemon::link_session(std::move(session)));
}

}  // namespace

// Tries the recorded address and the one pairing found, over TCP, until one opens. A wildcard
// record with port 7000 becomes the found address with port 7000, leaving one candidate; a record
// naming some other address gives two, the recorded one first.
asio::awaitable<std::expected<void, std::string>> link_on_lan(std::shared_ptr<daemon::Daemon> hub,
                                                              const Paired& paired, asio::ip::address found) {
    std::vector<SocketAddr> candidates;
    const auto record = paired.peer.endpoint.socket_addr();
    if (record) {
        candidates.push_back(unspecified(*record) ? with_ip(found, record->port) : *record);
        const auto second = with_ip(found, record->port);
        if (!(second.ip == candidates.front().ip && second.v6 == candidates.front().v6)) candidates.push_back(second);
    } else {
        candidates.push_back(with_ip(found, 0));
    }
    std::string last;
    for (int pass = 0; pass < lan_passes; ++pass) {
        // The first pass starts at once; ten failing passes add nine pauses, so at least 9 s go by
        // before giving up.
        if (pass > 0) co_await timer::sleep(1s);
        for (const auto& at : candidates) {
            auto target = paired.target_on(CarrierKind::Tcp);
            target.addr = at;
            auto session = co_await hub->endpoint.connect(std::move(target));
            if (session) {
                // `learn_addr` may be unset. It gets the address that answered, which can differ
                // from the recorded one.
                if (const auto& learn = hub->sessions->deps().learn_addr) learn(paired.peer.device_key, at);
                admit(*hub, std::move(*session));
                co_return std::expected<void, std::string>{};
            }
            // Overwritten by each failure, so the returned text names only the latest one.
            last = socket_addr_text(at) + ": " + session.error().display();
        }
    }
    co_return std::unexpected("added the device, but could not reach it (" + last +
                              "). Check that it is running and reachable, then run `velkaron pair` on it again.");
}

asio::awaitable<std::expected<void, std::string>> reach(std::shared_ptr<daemon::Daemon> hub, Found& found,
                                                        std::uint16_t code_channel) {
    auto& paired = found.paired;
    // Bluetooth needs both the channel and the sighting; without either, the LAN is tried. This
    // path reports success even when the handshake fails, since `dial_again` goes on looking, and
    // it leaves `found.paired` moved from.
    if (paired.channel && found.seen) {
        const std::string at = found.seen->from.to_string();
        auto path = bluetooth::carry(hub, *paired.channel, "bluetooth pairing " + at);
        auto target = paired.target_on(CarrierKind::Ble);
        std::optional<velkaron_link::session::Session> session;
        const auto deadline = std::chrono::steady_clock::now() + ble_handshake_within;
        auto shook = co_await hub->endpoint.handshake_on(std::move(target), path.path(), deadline, false);
        if (shook) {
            // Copied before the original is moved into `admit`: through the copy `dial_again` sees
            // when the session closes.
            session = *shook;
            admit(*hub, std::move(*shook));
        } else {
            log().info("the session over Bluetooth with the new device failed ({}); finding it again",
                       shook.error().display());
        }
        // Comes after the last use of `paired` here; the shared object lets the spawned task
        // outlive `found`.
        auto kept = std::make_shared<const Paired>(std::move(paired));
        hub->runtime.spawn(dial_again(hub, std::move(kept), std::move(session), code_channel));
        co_return std::expected<void, std::string>{};
    }
    co_return co_await link_on_lan(hub, paired, found.ip.value_or(asio::ip::address_v4::loopback()));
}

// Keeps the new device reachable over Bluetooth for about 600 s: it watches the open session and,
// once that closes, finds the device and connects again. The hub is held weakly, so watching a
// session does not keep it alive.
asio::awaitable<void> dial_again(std::weak_ptr<daemon::Daemon> weak, std::shared_ptr<const Paired> paired,
                                 std::optional<velkaron_link::session::Session> session,
                                 std::uint16_t code_channel) {
    const auto until = std::chrono::steady_clock::now() + dial_again_for;
    const auto link_key = paired->peer.link_key.x25519();
    int misses = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The watch ends on close or at the deadline; the round then starts over, so the time
        // limit is tested again before any new search.
        if (session) {
            while (!session->is_closed() && std::chrono::steady_clock::now() < until) co_await timer::sleep(200ms);
            co_await timer::sleep(1s);
            session.reset();
            continue;
        }
        auto hub = weak.lock();
        if (!hub) co_return;
        if (hub->sessions->is_online(link_key)) co_return;
        auto seen = co_await bluetooth::find_pairing(hub, code_channel);
        if (!seen) {
            // Two searches in a row without a sighting end the task; miss, sighting, miss goes on,
            // with the count at 1. Failed opens and connects are not counted as misses, so those
            // repeat until the deadline at most.
            if (++misses >= 2) co_return;
            continue;
        }
        misses = 0;
        const std::string at = seen->from.to_string();
        auto opened = co_await bluetooth::open_channel(*seen);
        if (!opened) {
            log().info("Bluetooth: the new device at {}: {}", at, opened.error());
            // Lets go of the hub before the pause, so this handle does not hold it for those 2 s.
            hub.reset();
            co_await timer::sleep(2s);
            continue;
        }
        auto path = bluetooth::carry(hub, std::move(*opened), "bluetooth pairing " + at);
        auto target = paired->target_on(CarrierKind::Ble);
        auto connected = co_await hub->endpoint.connect_on(std::move(target), path.path());
        if (connected) {
            log().info("Bluetooth: reached the new device again at {}", at);
            session = *connected;
            admit(*hub, std::move(*connected));
            continue;
        }
        log().info("Bluetooth: the new device at {}: {}", at, connected.error().display());
        hub.reset();
        co_await timer::sleep(2s);
    }
}

}  // namespace velkarond::pair
