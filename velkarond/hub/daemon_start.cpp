// Hub start-up: keys, core, the endpoint's settings and its binding with
// the port fallback, then the steps that need the finished hub.

#include <future>

#include <asio/ip/udp.hpp>

#include "encoding/text.hpp"
#include "platform/bind_port.hpp"
#include "velkarond/calls/serve.hpp"
#include "velkarond/calls/service.hpp"
#include "velkarond/clipboard/clipboard.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/hub/version.hpp"
#include "velkarond/net/serve_hub.hpp"
#include "velkarond/net/sync_bound.hpp"
#include "velkarond/peers/discovery_start.hpp"
#include "velkarond/peers/rendezvous_wiring.hpp"
#include "velkarond/rendezvous/server_hub.hpp"
#include "velkarond/rendezvous/reach_start.hpp"
#include "velkarond/rendezvous/near_found.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;
using velkaron_link::endpoint::EndpointConfig;

template <class T>
using Result = std::expected<T, Error>;

std::optional<SocketAddr> udp_gateway() {
    auto text = Env::system().text("VELKARON_TEST_UDP_GATEWAY");
    if (!text) return std::nullopt;
    return parse_socket_addr(*text);
}

// A free UDP port on the address, for binding both carriers on one port.
std::optional<std::uint16_t> free_udp_port(asio::io_context& context, const SocketAddr& at) {
    std::error_code ec;
    asio::ip::udp::socket probe(context);
    const auto endpoint = velkaron_link::carrier::udp_endpoint(at);
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return std::nullopt;
    const auto port = probe.local_endpoint(ec).port();
    if (ec) return std::nullopt;
    return port;
}

struct Carriers {
    bool udp = true;
    bool tcp = true;
};

// Binds the chosen carriers on the address. Port 0 takes any free port, the
// same one for both carriers, so one address reaches the device on each.
asio::awaitable<std::expected<Endpoint, std::error_code>> bind_at(
    velkaron_platform::runtime::Handle runtime, const EndpointConfig& config, SocketAddr at,
    Carriers carriers) {
    if (at.port != 0 || !carriers.udp || !carriers.tcp) {
        auto bound = co_await Endpoint::bind(config, carriers.udp ? std::optional(at) : std::nullopt,
                                             carriers.tcp ? std::optional(at) : std::nullopt);
        co_return bound;
    }
    std::error_code last = std::make_error_code(std::errc::address_in_use);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto port = free_udp_port(runtime.context(), at);
        if (!port) break;
        SocketAddr both = at;
        both.port = *port;
        auto bound = co_await Endpoint::bind(config, both, both);
        if (bound) co_return bound;
        last = bound.error();
        // Another program took the port between the probe and the bind.
        if (last != std::errc::address_in_use) break;
    }
    auto bound = co_await Endpoint::bind(config, at, at);
    co_return bound;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Daemon>, Error>> Daemon::start_holding(
    paths::Paths paths, config::Config config, lock::FileLock lock_file) {
    auto runtime = velkaron_platform::runtime::current();
    if (!runtime) co_return std::unexpected(Error("the hub must start on its runtime"));
    // Before anything is made in the data directory, device.key included.
    if (auto checked = format::check(paths.data_dir); !checked) co_return std::unexpected(checked.error());

    auto loaded = keys::Keys::load_or_create(paths.device_key());
    if (!loaded) co_return std::unexpected(loaded.error());
    auto keys = std::make_shared<const keys::Keys>(std::move(*loaded));

    // The mailbox's records are read beside the history, from files of their
    // own that nothing else touches until the hub is made: the history's
    // opening keeps every processor busy only once its records are read, and
    // a long conversation's delivery records are as long as it.
    auto mailbox_read = std::async(std::launch::async, [at = paths.mailbox()] { return mailbox::Mailbox::load(at); });
    auto core = core::Core::load(paths, keys);
    if (!core) co_return std::unexpected(core.error());

    std::error_code ec = paths::make_private_dirs(paths.staging());
    if (ec) co_return std::unexpected(Error::io("cannot create " + paths.staging().string(), ec));

    auto directory = std::make_shared<velkarond::directory::Directory>();
    EndpointConfig settings(keys->link, directory);
    settings.agent = velkarond::version;
    settings.rekey_after = 120s;
    settings.idle_timeout = 180s;
    settings.ping_timeout = 10s;
    settings.establish_timeout = 15s;
    settings.keepalive = 20s;
    settings.rekey_packets = std::uint64_t{1} << 40;
    settings.connect_timeout = 5s;
    settings.udp_gateway = udp_gateway();
    if (core->identity) {
        settings.proof =
            velkaron_link::directory::LocalIdentity{keys->signing, core->identity->log.id()};
    }
    settings.allow_restore = config.host;

    const auto listen = parse_socket_addr(config.listen);
    if (!listen) {
        std::string shown;
        velkaron_encoding::text::write_quoted(shown, config.listen);
        co_return std::unexpected(Error("the listen address " + shown + " is not ip:port (fix it in " +
                                        paths.config().string() + ")"));
    }
    const Carriers carriers{!(config.tcp_only || config.this_run.tcp_only),
                            !settings.udp_gateway.has_value()};

    auto bound = co_await bind_at(*runtime, settings, *listen, carriers);
    bool moved = false;
    if (!bound) {
        const std::error_code first = bound.error();
        if (first != std::errc::address_in_use || config.this_run.listen_fixed || listen->port == 0) {
            co_return std::unexpected(cannot_listen(paths, *listen, first));
        }
        for (std::uint16_t port : velkaron_platform::bind_port::fallback_ports(listen->port)) {
            SocketAddr at = *listen;
            at.port = port;
            bound = co_await bind_at(*runtime, settings, at, carriers);
            if (bound) break;
        }
        if (!bound) co_return std::unexpected(cannot_listen(paths, *listen, first));
        moved = true;
    }
    if (moved) {
        const auto& at = bound->udp_addr() ? bound->udp_addr() : bound->tcp_addr();
        const std::string text = at ? socket_addr_text(*at) : config.listen;
        logger("velkarond::daemon")
            .warn("port {} is in use; listening on {} instead", listen->port, text);
        config.listen = text;
        auto saved = config.save(paths.config());
        if (!saved) co_return std::unexpected(saved.error());
        config.this_run.moved_from = listen->port;
    }

    auto hub = std::make_shared<Daemon>(*runtime, std::move(paths), std::move(config),
                                        std::move(*core), std::move(keys), std::move(*bound),
                                        std::move(lock_file));
    hub->directory = std::move(directory);
    hub->book = std::make_unique<Book>(hub->paths.peers(), load_book(hub->paths.peers()));
    hub->mailbox = mailbox_read.get();
    // Storage clean-up: the ledger of old versions.
    hub->cleaner = cleanup::Cleaner::load(hub->paths.old_versions());
    // Network environment: the outside addresses this device names.
    outside::load(*hub);
    wire_sessions(*hub);
    // Network sync: the stream server and its object store.
    if (auto wired = net::wire_serving(*hub); !wired) co_return std::unexpected(wired.error());
    net::bind_sync(*hub);
    // Rendezvous: its state, sharing the stream server's presence tables.
    hub->rendezvous = rendezvous::Rendezvous::load(hub->paths.in_use(), hub->sessions->clock);
    hub->rendezvous->presences = hub->net->presence;
    // Rendezvous, reaching side: its links to the known devices and theirs back.
    rendezvous::bind_reaching(*hub);
    rendezvous::bind_server(*hub);
    // Rendezvous, known devices and neighbours: whom the dial pass reaches, what
    // sessions tell, the tasks of each dial and network change.
    bind_rendezvous(*hub);
    // Pairing and discovery: the clipboard's side of Core(7) streams.
    clipboard::bind(*hub);
    // Calls: the call state and the media of calls, for the call-media stream.
    calls::join_calls(*hub);
    // LAN discovery: its multicast DNS side, and found contacts to rendezvous.
    wire_discovery(*hub);
    // Bluetooth: contacts sighted over the radio go to rendezvous.
    rendezvous::bind_sightings(*hub);
    // Calls: the signals of calls on Core(7) streams.
    calls::bind_signals(*hub);
    if (const auto& update = hub->sessions->deps().directory_update) {
        auto states = core_roster([&]() -> std::optional<Locked<core::Core>> { return hub->core(); })->states();
        update(std::move(states.own), std::move(states.connectable));
    }
    hub->restore_counters();
    // The own store's tokens, while this device serves as a host.
    if (outside::serving(*hub)) mailbox::open(*hub);
    std::expected<std::shared_ptr<Daemon>, Error> started(std::move(hub));
    co_return started;
}

}  // namespace velkarond::daemon
