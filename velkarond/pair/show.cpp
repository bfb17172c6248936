// The new device's side: showing a code, the shower's task, and the state
// "pair-status" reads.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <utility>

#include "contact/discovery_services.hpp"
#include "contact/pairing_run.hpp"
#include "link/carrier.hpp"
#include "platform/channel.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/pair/held.hpp"
#include "velkarond/pair/pair.hpp"
#include "velkarond/peers/discovery_start.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::pair {

namespace {

namespace pairing = velkaron_contact::pairing;
namespace table = velkaron_interface::table;
using namespace std::chrono_literals;

// The shower's failure as the new device's user reads it.
std::string shower_error(const ContactError& e) {
    using Kind = ContactError::Kind;
    switch (e.kind()) {
        case Kind::TooManyAttempts:
            return "the code was typed wrong too often; run `velkaron pair` again for a new code";
        case Kind::TimedOut:
            return "no device typed the code in time; run `velkaron pair` again";
        case Kind::Malformed:
            return "the device that typed the code sent a " + e.detail() +
                   ": is it running an older version? Update it and run `velkaron pair` again";
        default:
            return e.message();
    }
}

// Writes the state when showing `number` is still the newest.
bool set_if_current(daemon::Daemon& hub, std::uint64_t number, Shown state) {
    std::lock_guard g(pairing_of(hub).mutex);
    if (pairing_of(hub).showing != number) return false;
    pairing_of(hub).state = std::move(state);
    return true;
}

asio::awaitable<void> shower_task(std::weak_ptr<daemon::Daemon> weak, pairing::Shower shower,
                                  std::optional<velkaron_contact::mdns::Advertiser> announcement,
                                  PairingCode code, std::uint64_t number) {
    auto result = co_await std::move(shower).run();
    announcement.reset();
    auto hub = weak.lock();
    if (!hub) co_return;
    {
        std::lock_guard g(pairing_of(*hub).mutex);
        // A newer showing owns the window and the state.
        if (pairing_of(*hub).showing != number) co_return;
    }
    bluetooth::stop_pairing(*hub);
    if (!result) {
        log().warn("pairing failed: {}", result.error().message());
        if (set_if_current(*hub, number, Failed{shower_error(result.error())})) hub->bump();
        co_return;
    }
    Paired& paired = *result;
    if (!paired.peer.identity) {
        if (set_if_current(*hub, number, Failed{"the other device has no identity"})) hub->bump();
        co_return;
    }
    hub->endpoint.add_secret(paired.secret_entry());
    if (paired.channel) {
        if (std::getenv("VELKARON_TEST_BLE_DROP_PAIRING_CHANNEL"))
            (*paired.channel)->shutdown();
        else
            (void)bluetooth::carry(hub, *paired.channel, "bluetooth pairing");
        bluetooth::wait_joining(*hub, code.channel());
    }
    std::optional<std::uint64_t> power;
    if (paired.joins_at && *paired.joins_at >= 1 && *paired.joins_at <= 3) power = paired.joins_at;
    const std::string name = paired.peer.name.value_or("a device");
    log().info("paired with {}; waiting for it to add this device as {}", name,
               power == std::uint64_t{2} ? "an admin device" : "a device");
    daemon::PairingUnderWay joining;
    joining.name = name;
    joining.addr = paired.peer.endpoint.socket_addr();
    joining.value = *paired.peer.identity;
    joining.peer_key = paired.peer.link_key.x25519();
    joining.device_key = paired.peer.device_key;
    joining.flag = power == std::uint64_t{2};
    {
        std::lock_guard g(pairing_of(*hub).mutex);
        if (pairing_of(*hub).showing != number) co_return;
        pairing_of(*hub).state = Idle{};
        *hub->sessions->pairing() = std::move(joining);
    }
    hub->bump();
}

// Stops the running shower, its socket and announcement with it, and
// waits until it has let them go.
asio::awaitable<void> stop_earlier(daemon::Daemon& hub) {
    velkaron_platform::runtime::Task<void> earlier;
    {
        std::lock_guard g(pairing_of(hub).mutex);
        earlier = std::exchange(pairing_of(hub).shower, {});
    }
    if (!earlier) co_return;
    earlier.abort();
    (void)co_await earlier.join();
}

}  // namespace

LocalDevice local_device(daemon::Daemon& hub, std::optional<Key32> identity,
                         std::optional<std::uint64_t> power) {
    const auto tcp = hub.endpoint.tcp_addr();
    return LocalDevice{
        power,
        hub.config()->name,
        hub.keys->signing,
        hub.keys->link->public_key(),
        velkaron_contact::endpoint::EndpointAddr::make(
            velkaron_link::carrier::CarrierKind::Tcp, tcp ? *tcp : velkaron_link::carrier::SocketAddr::v4(0, 0, 0, 0, 0)),
        identity,
    };
}

asio::awaitable<std::expected<ShowReply, Error>> show(std::shared_ptr<daemon::Daemon> hub) {
    if (hub->core()->identity)
        co_return std::unexpected(Error(
            "this device already belongs to you. To add another device, run `velkaron pair` on the new "
            "device and type its code here with `velkaron pair <code>`."));
    // A second showing ends the first, so its old code cannot be typed any
    // more and its end cannot close this one's window or overwrite its state.
    co_await stop_earlier(*hub);
    std::uint64_t number = 0;
    {
        std::lock_guard g(pairing_of(*hub).mutex);
        number = ++pairing_of(*hub).showing;
    }

    LocalDevice local = local_device(*hub, std::nullopt, std::nullopt);
    const auto& listening = hub->endpoint.tcp_addr() ? hub->endpoint.tcp_addr() : hub->endpoint.udp_addr();
    if (!listening)
        co_return std::unexpected(Error("this device listens nowhere, so no device can reach it to add it"));
    const auto ip = velkaron_link::carrier::udp_endpoint(*listening).address();
    const auto code = PairingCode::generate();
    auto bound = pairing::Shower::bind(hub->runtime, asio::ip::udp::endpoint(ip, 0), std::move(local), code);
    if (!bound) co_return std::unexpected(Error(bound.error().message()));
    auto [to_shower, channels] = velkaron_platform::channel::bounded<pairing::IncomingPairing>(4);
    bluetooth::show_pairing(*hub, code.channel(), std::move(to_shower));
    auto shower = std::move(*bound).with_channels(std::move(channels));
    const auto at = shower.local_addr();

    std::optional<velkaron_contact::mdns::Advertiser> announcement;
    if (const auto mdns = mdns_config(*hub)) {
        auto started = velkaron_contact::discovery::advertise_pairing(hub->runtime, *mdns, code.channel(),
                                                                      at.port(), 1s);
        if (!started)
            log().warn("cannot advertise the pairing code on the LAN: {}", started.error().message());
        else
            announcement.emplace(std::move(*started));
    }

    ShowReply reply;
    const auto text_of = [&](const asio::ip::address& a) {
        return socket_addr_text(velkaron_link::carrier::socket_addr(asio::ip::udp::endpoint(a, at.port())));
    };
    if (!ip.is_unspecified()) {
        reply.addrs.push_back(text_of(ip));
    } else {
        reply.addrs.push_back(text_of(asio::ip::make_address_v4("127.0.0.1")));
        for (const auto& a : daemon::local_ips()) reply.addrs.push_back(text_of(a));
    }
    reply.code = code.to_string();

    {
        std::lock_guard g(pairing_of(*hub).mutex);
        if (pairing_of(*hub).showing != number)
            co_return std::unexpected(Error("another code is being shown now"));
        pairing_of(*hub).state = Showing{reply.code};
        *hub->sessions->pairing() = std::monostate{};
        pairing_of(*hub).shower =
            hub->runtime.spawn(shower_task(hub, std::move(shower), std::move(announcement), code, number));
    }
    hub->bump();
    co_return reply;
}

table::PairStatusReply status(daemon::Daemon& hub) {
    table::PairStatusReply out;
    const auto power_of = [](bool admin) { return admin ? std::string("admin") : std::string("device"); };
    std::optional<daemon::PairState> sessions;
    if (hub.sessions) sessions = *hub.sessions->pairing();
    if (sessions) {
        if (const auto* j = std::get_if<daemon::PairingUnderWay>(&*sessions)) {
            out.state = "joining";
            out.admin = j->name;
            out.power = power_of(j->flag);
            return out;
        }
        if (const auto* j = std::get_if<daemon::PairJoined>(&*sessions)) {
            out.state = "joined";
            out.admin = j->name;
            out.power = power_of(j->flag);
            auto c = hub.core();
            out.files = hub.files_id && hub.files_id(*c).has_value();
            return out;
        }
    }
    Shown mine;
    {
        std::lock_guard g(pairing_of(hub).mutex);
        mine = pairing_of(hub).state;
    }
    if (const auto* s = std::get_if<Showing>(&mine)) {
        out.state = "showing";
        out.code = s->code;
    } else if (const auto* f = std::get_if<Failed>(&mine)) {
        out.state = "failed";
        out.error = f->message;
    } else {
        out.state = "idle";
    }
    return out;
}

std::optional<velkaron_contact::mdns::MdnsConfig> mdns_config(daemon::Daemon& hub) {
    {
        auto c = hub.config();
        if (c->tcp_only || c->this_run.tcp_only) return std::nullopt;
    }
    const auto setup = daemon::mdns_config(daemon::discovery_inputs(hub));
    if (!setup) return std::nullopt;
    velkaron_contact::mdns::MdnsConfig out;
    out.group = setup->group;
    out.interface = setup->interface;
    out.port = setup->port;
    return out;
}

Pairing& pairing_of(const daemon::Daemon& hub) { return *discovery_state::of(hub).pairing; }

}  // namespace velkarond::pair
