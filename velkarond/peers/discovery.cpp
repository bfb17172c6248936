/*
 * Runs LAN discovery as one long-lived task that advertises this device, browses for others and
 * reacts to what it hears. Each pass of the outer loop opens an announcer and a browser; the inner
 * loop then races found services, the tick, a network change and the stop until something calls
 * for opening again. A service that proves knowledge of the discovery secret leads to dialling the
 * own devices at its address, while one with a contact's tag is reported to the core. Secrets and
 * the key derived from them are kept as members, refreshed on the tick and wiped on replacement or
 * destruction.
 */
#include "velkarond/peers/discovery.hpp"

#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "crypto/secret.hpp"
#include "encoding/text.hpp"
#include "link/carrier.hpp"
#include "platform/beat.hpp"
#include "platform/interfaces.hpp"
#include "platform/race.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto announce_period = 30s;
constexpr auto query_period = 15s;
constexpr auto retry_after = 10s;
constexpr auto tick = 2s;
constexpr std::uint32_t checks_per_window = 8;
constexpr auto sighting_window = 10s;

SocketAddr socket_of(const asio::ip::address& ip, std::uint16_t port) {
    return redial_form(velkaron_link::carrier::socket_addr(asio::ip::udp::endpoint(ip, port)));
}

// For IPv4 the first byte decides, so the whole 127 block counts; for IPv6 only the single
// loopback address does.
bool is_loopback(const asio::ip::address& ip) {
    if (ip.is_v6()) return ip.to_v6() == asio::ip::address_v6::loopback();
    return ip.to_v4().to_bytes()[0] == 127;
}

}  // namespace

// Returns nothing when discovery is off, the link is not listening, or no IPv4 interface follows
// from the listening address. A test interface overrides that address, and one that does not parse
// turns discovery off instead of falling back.
std::optional<MdnsSetup> mdns_config(const DiscoveryInputs& in) {
    if (!in.discovery || in.no_discovery) return std::nullopt;
    MdnsSetup setup;
    setup.port = in.run_mdns_port.value_or(in.mdns_port);
    if (!in.listening) return std::nullopt;
    if (in.test_interface) {
        std::error_code ec;
        const auto v4 = asio::ip::make_address_v4(*in.test_interface, ec);
        if (ec) return std::nullopt;
        setup.interface = v4;
        return setup;
    }
    const auto ip = velkaron_link::carrier::udp_endpoint(*in.listening).address();
    if (ip.is_v4()) {
        setup.interface = ip.to_v4();
    } else if (ip.to_v6().is_unspecified()) {
        // The unspecified IPv6 address maps to the IPv4 wildcard and a v4-mapped one to the
        // address inside it; any other IPv6 address gives no setup.
        setup.interface = asio::ip::address_v4::any();
    } else if (ip.to_v6().is_v4_mapped()) {
        setup.interface = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    } else {
        return std::nullopt;
    }
    return setup;
}

// A fixed window for each address, counted from its first sighting. With 8 checks in 10 s, the
// ninth sighting at second 5 is refused, and so is every later one until second 10, when the entry
// is dropped and the count starts again at 1. Refused sightings do not lengthen the window.
bool Sightings::admit(const asio::ip::address& from, PeerClock::Mono now) {
    // Expired entries go before the lookup, both to restart their count and to make room under the
    // cap.
    std::erase_if(seen_, [&](const auto& e) { return now - e.second.first >= sighting_window; });
    auto it = seen_.find(from);
    if (it == seen_.end()) {
        // A flood from ever new addresses must not grow the table without end.
        if (seen_.size() >= cap_) return false;
        it = seen_.emplace(from, Seen{0, now}).first;
    }
    return ++it->second.count <= checks_per_window;
}

Discovery::Discovery(std::shared_ptr<Sessions> sessions, std::shared_ptr<Lan> lan, DiscoveryCore core,
                     std::function<DiscoveryInputs()> inputs,
                     velkaron_platform::watch::Receiver<bool> stopping)
    : sessions_(std::move(sessions)),
      lan_(std::move(lan)),
      core_(std::move(core)),
      inputs_(std::move(inputs)),
      stopping_(std::move(stopping)) {}

void Discovery::start_discovery() {
    const DiscoveryInputs in = inputs_();
    if (!in.discovery || in.no_discovery) return;
    const auto secret = core_.discovery_secret ? core_.discovery_secret() : std::nullopt;
    if (!secret) return;
    // The exchange lets one caller through, so two calls cannot start two tasks. The returns above
    // leave the flag alone, so a call made before there is a secret does not prevent a later
    // start.
    if (sessions_->discovery_started.exchange(true)) return;
    if (!in.listening) return;
    const auto setup = mdns_config(in);
    if (!setup) {
        log().warn("LAN discovery: not running (it needs an IPv4 address to listen on, and this "
                   "device listens on {})",
                   in.listen);
        return;
    }
    // The object must already be owned by a shared_ptr, or shared_from_this() throws.
    sessions_->spawn_task([self = shared_from_this(), secret = *secret, setup = *setup,
                           port = in.listening->port]() { return self->task(secret, setup, port); });
}

Discovery::~Discovery() {
    velkaron_crypto::secret::wipe(secret_);
    velkaron_crypto::secret::wipe(key_);
    hold_presence(std::nullopt);
    forget_presence_keys();
}

// The argument is a copy and is wiped once stored; a caller passing a variable still has its own
// to wipe, as adopt_secrets() does. Passing nullopt wipes and drops the held value.
void Discovery::hold_presence(std::optional<Key32> presence) {
    if (presence_) velkaron_crypto::secret::wipe(*presence_);
    presence_ = presence;
    if (presence) velkaron_crypto::secret::wipe(*presence);
}

void Discovery::forget_presence_keys() {
    for (auto& entry : cached_presence_) velkaron_crypto::secret::wipe(entry.second);
    cached_presence_.clear();
}

// Returns the failure text, or nothing on success. The members are assigned only after both calls
// succeed, so a failed browse also drops the announcer just made. The secrets must be in place
// before this is called.
std::optional<std::string> Discovery::open(const MdnsSetup& setup, std::uint16_t link_port) {
    auto announced = lan_->announce(setup, secret_, presence_, link_port, announce_period);
    if (!announced) return "cannot advertise: " + announced.error();
    auto browsing = lan_->browse(setup, query_period);
    if (!browsing) return "cannot browse: " + browsing.error();
    announcer_ = std::move(*announced);
    browser_ = std::move(*browsing);
    return std::nullopt;
}

asio::awaitable<void> Discovery::task(Key32 secret, MdnsSetup setup, std::uint16_t link_port) {
    using namespace asio::experimental::awaitable_operators;
    secret_ = secret;
    // The parameter lives in the coroutine frame for as long as the task runs, so this copy is
    // wiped as soon as the member holds the value.
    velkaron_crypto::secret::wipe(secret);
    key_ = lan_->discovery_key(secret_);
    hold_presence(core_.presence_secret ? core_.presence_secret() : std::nullopt);
    std::optional<std::string> last_failure;
    PeerClock& clock = sessions_->clock;
    const auto stopped = [this] { return stopping_.get(); };

    for (;;) {
        if (stopped()) co_return;
        if (auto failure = open(setup, link_port)) {
            announcer_.reset();
            browser_.reset();
            // A failure that repeats every 10 s warns once and then goes to the debug log; a
            // different failure text warns again.
            if (failure != last_failure) {
                log().warn("LAN discovery: {}; trying again every 10 s, and when the network changes",
                           *failure);
            } else {
                log().debug("LAN discovery: {}", *failure);
            }
            last_failure = failure;
            auto r = co_await (clock.sleep(retry_after) || sessions_->discovery_wake.notified() ||
                               stopping_.changed());
            if (r.index() == 2 || stopped()) co_return;
            // The presence secret may have changed during the wait, and open() announces with it.
            // A changed discovery secret is adopted by a tick once open() has succeeded.
            hold_presence(core_.presence_secret ? core_.presence_secret() : std::nullopt);
            continue;
        }
        if (last_failure) {
            log().info("LAN discovery: running again");
            last_failure.reset();
        }
        // On the dialling loop's beat: one wake-up for both.
        auto next_tick = velkaron_platform::timer::on_beat(clock.mono() + tick, tick);
        // What was remembered about addresses may date from before a network change, so each
        // opening starts with empty tables.
        local_link_.clear();
        own_address_.clear();
        bool reopen = false;
        while (!reopen) {
            // The tick runs inside its own branch, so that a tick with
            // nothing changed cancels none of the other waits; the waits a
            // service heard cancels end quietly.
            auto r = co_await velkaron_platform::race::first(browser_->next(), ticks(next_tick),
                                                             sessions_->discovery_wake.quiet_notified(),
                                                             stopping_.quiet_changed());
            if (stopped()) co_return;
            switch (r.index()) {
                case 0: {
                    auto service = std::get<0>(std::move(r));
                    if (service) {
                        // The race is not armed while this runs: a tick, network change or stop is
                        // acted on only after the service has been handled, dialling included.
                        co_await found(*service);
                        break;
                    }
                    // Kept as a failure so that the next successful opening logs that discovery
                    // runs again. The wait below keeps a browser that ends at once from being
                    // reopened in a tight loop.
                    last_failure = "browsing stopped";
                    auto w = co_await (clock.sleep(retry_after) || stopping_.changed());
                    if (w.index() == 1 || stopped()) co_return;
                    reopen = true;
                    break;
                }
                case 1:
                    break;  // announced again below
                case 2:
                    log().debug("LAN discovery: the network changed, opening again");
                    reopen = true;
                    break;
                default:
                    co_return;
            }
            // Whichever branch won: a tick whose timer had fired as another
            // won still adopted what moved, and the next tick sees nothing new.
            if (std::exchange(announce_due_, false) && !reopen) {
                // Only the announcer is replaced; the browser stays, since found() checks against
                // the key already updated. When a reopen is coming the due flag is cleared all the
                // same, because open() announces with the current secrets.
                announcer_.reset();
                auto announced = lan_->announce(setup, secret_, presence_, link_port, announce_period);
                if (!announced) {
                    log().warn("LAN discovery: cannot advertise: {}", announced.error());
                    // No wait here: open() is tried at once, and if that fails too, its own
                    // failure path does the waiting.
                    reopen = true;
                } else {
                    announcer_ = std::move(*announced);
                }
            }
        }
        browser_.reset();
        announcer_.reset();
    }
}

// Ends only when the secrets moved or the sleep reports false. The due time belongs to the caller,
// so a restart of the race does not postpone it: with a tick due at second 10, a service heard at
// second 9 leaves 1 s to wait, not 2.
asio::awaitable<void> Discovery::ticks(PeerClock::Mono& next_tick) {
    for (;;) {
        if (!co_await sessions_->clock.quiet_sleep_until(next_tick)) co_return;
        next_tick += tick;
        // With no way to ask whether the links moved, remembered answers are kept for one tick at
        // most.
        if (!core_.links_moved) {
            local_link_.clear();
            own_address_.clear();
        }
        if (adopt_secrets_if_moved()) {
            announce_due_ = true;
            co_return;
        }
    }
}

bool Discovery::adopt_secrets_if_moved() {
    if (!core_.fingerprint) return adopt_secrets();
    // Read before the secrets: what is adopted is never older than the
    // fingerprint it is kept under.
    const std::uint64_t fingerprint = core_.fingerprint();
    if (secrets_fingerprint_ == fingerprint) return false;
    secrets_fingerprint_ = fingerprint;
    return adopt_secrets();
}

// Returns whether the announcement must be renewed. The two secrets differ when absent: a missing
// discovery secret leaves the old one in use, while a missing presence secret drops the held one
// and counts as a change.
bool Discovery::adopt_secrets() {
    auto secret_now = core_.discovery_secret ? core_.discovery_secret() : std::nullopt;
    auto presence_now = core_.presence_secret ? core_.presence_secret() : std::nullopt;
    const bool secret_changed = secret_now && !velkaron_crypto::secret::equal_bytes(*secret_now, secret_);
    // The first test settles the case where just one side has a value, so the comparison after it
    // never dereferences an empty presence.
    const bool presence_changed =
        presence_now.has_value() != presence_.has_value() ||
        (presence_now && !velkaron_crypto::secret::equal_bytes(*presence_now, *presence_));
    if (secret_now) {
        if (secret_changed) {
            secret_ = *secret_now;
            // The key is derived from the secret and must be renewed with it, or found() would go
            // on checking services against the old one.
            key_ = lan_->discovery_key(secret_);
        }
        velkaron_crypto::secret::wipe(*secret_now);
    }
    if (presence_changed) hold_presence(presence_now);
    if (presence_now) velkaron_crypto::secret::wipe(*presence_now);
    return secret_changed || presence_changed;
}

namespace {

// At most this many addresses are remembered; a flood from ever new ones
// starts the table over, each looked up afresh.
constexpr std::size_t remembered_addresses = 64;

// Remembers refusals as well as matches. With 64 addresses held, a 65th clears the table and is
// then its only entry. Callers must drop outdated answers first, through forget_if_moved().
bool remembered(std::map<asio::ip::address, bool>& memo, const asio::ip::address& from,
                const std::function<bool()>& look_up) {
    if (auto it = memo.find(from); it != memo.end()) return it->second;
    const bool answer = look_up();
    if (memo.size() >= remembered_addresses) memo.clear();
    memo.emplace(from, answer);
    return answer;
}

}  // namespace

void Discovery::forget_if_moved() {
    if (!core_.links_moved || !core_.links_moved()) return;
    // Both tables go together, so whichever of the two lookups asks first leaves no stale answers
    // for the other.
    local_link_.clear();
    own_address_.clear();
}

bool Discovery::on_local_link(const asio::ip::address& from) {
    // Without this hook no address counts as local, and found() ignores every service.
    if (!core_.on_local_link) return false;
    forget_if_moved();
    return remembered(local_link_, from, [&] { return core_.on_local_link(from); });
}

bool Discovery::own_address(const asio::ip::address& from) {
    forget_if_moved();
    return remembered(own_address_, from, [&] {
        bool mine = is_loopback(from);
        if (!mine && sessions_->deps().local_ips) {
            for (const auto& ip : sessions_->deps().local_ips()) mine = mine || ip == from;
        }
        // Announcements leave by every interface, so this device hears its
        // own from each of its addresses.
        if (!mine && from.is_v4()) {
            for (const auto& i : velkaron_platform::interfaces::ipv4_interfaces())
                mine = mine || i.address == from.to_v4();
        }
        return mine;
    });
}

// The cheap filters come first: the sender must be on the local link and must not be this device
// itself. A matching device record ends the search before the sighting limit, so own devices never
// use up that allowance; only contact tags, each compared with every cached presence value, are
// limited.
asio::awaitable<void> Discovery::found(const FoundService& service) {
    if (!on_local_link(service.from)) co_return;
    const SocketAddr at = socket_of(service.from, service.port);
    const auto listening = sessions_->dialer().listening();
    // Both port and address must match, so another daemon on this machine listening on a different
    // port is still considered.
    if (listening && service.port == listening->port && own_address(service.from)) co_return;
    for (const auto& txt : service.txt) {
        if (lan_->check_device_txt(key_, txt)) {
            co_await discovered(at);
            co_return;
        }
    }
    const std::string* tag = nullptr;
    for (const auto& txt : service.txt) {
        if (txt.size() >= 2 && txt.starts_with("c=")) {
            tag = &txt;
            break;
        }
    }
    if (!tag) co_return;
    if (!sightings_.admit(service.from, sessions_->clock.mono())) co_return;
    const std::uint64_t fingerprint = core_.fingerprint ? core_.fingerprint() : 0;
    // The cached values are wiped and read again only when the fingerprint differs. It is read
    // before them, so they are never older than the fingerprint they are kept under.
    if (fingerprint != cached_fingerprint_) {
        forget_presence_keys();
        if (core_.presence_values) cached_presence_ = core_.presence_values();
        cached_fingerprint_ = fingerprint;
    }
    for (const auto& [person, value] : cached_presence_) {
        if (lan_->check_tag_txt("c=", value, *tag)) {
            if (core_.found_near) core_.found_near(person, at);
            co_return;
        }
    }
}

// Only an address is passed in, not which own device is there, so the own devices are tried one
// after another until one connects.
asio::awaitable<void> Discovery::discovered(SocketAddr at) {
    auto& sessions = *sessions_;
    const auto own = sessions.own_devices();
    if (!own) co_return;
    const auto named = sessions.deps().book_at ? sessions.deps().book_at(at) : std::vector<std::string>{};
    for (const auto& d : *own) {
        const bool there = std::ranges::find(named, velkaron_encoding::text::hex(d.device)) != named.end();
        // An own device the address book lists here already has a direct IP session, so there is
        // nothing to dial.
        if (there && sessions.is_direct_ip(d.link.x25519())) co_return;
    }
    auto& dialer = sessions.dialer();
    for (const auto& d : *own) {
        // The mark is shared with the dial pass, so a device is not dialled from both at once. The
        // session test comes first: a mark set for a skipped device would never be taken back.
        if (sessions.is_direct_ip(d.link.x25519()) || !sessions.begin_dialling(d.device)) continue;
        // No stop is ever sent on this; it only supplies the receiver that connect() takes.
        velkaron_platform::watch::Sender<bool> never(false);
        std::expected<SessionRef, LinkError> got = std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
        if (dialer.has_udp()) {
            got = co_await dialer.connect(at, CarrierKind::Udp, d.link, std::nullopt, never.subscribe());
            if (!got && got.error().kind != LinkError::Kind::Closed) {
                log().debug("over UDP: {}", got.error().display());
            }
        }
        // TCP is tried when there is no UDP or when UDP failed other than by a close; a closed
        // link counts as an answer and is not retried.
        if (!dialer.has_udp() || (!got && got.error().kind != LinkError::Kind::Closed)) {
            got = co_await dialer.connect(at, CarrierKind::Tcp, d.link, std::nullopt, never.subscribe());
        }
        // Released on success and failure alike, before the result is handled. A failure here sets
        // no back-off, so the dial pass may try the device at its usual time.
        sessions.end_dialling(d.device);
        if (got) {
            const std::string name = sessions.deps().device_name ? sessions.deps().device_name(d.device)
                                                                 : short_peer(d.device);
            log().info("found {} on the local network at {}", name, socket_addr_text(at));
            if (sessions.deps().learn_addr) sessions.deps().learn_addr(d.device, at);
            sessions.on_session(*got);
            co_return;
        }
    }
}

}  // namespace velkarond::daemon
