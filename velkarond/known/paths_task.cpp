#include "velkarond/known/paths_task.hpp"

#include <algorithm>
#include <set>

#include "platform/beat.hpp"
#include "platform/race.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/known/keepalives.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/known/reach_out.hpp"

namespace velkarond::known {

using namespace std::chrono_literals;

namespace {

constexpr Duration udp_limit = 2s;
constexpr Duration tcp_limit = 3s;

struct ToProbe {
    Key32 device{};
    Key32 identity{};
    SocketAddr addr;
};

bool replaced(const LinkError& e) {
    return e.kind == LinkError::Kind::Closed && e.reason &&
           e.reason->kind == velkaron_link::conn::CloseReason::Kind::Replaced;
}

}  // namespace

std::uint64_t wall_ms(daemon::PeerClock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void pass(Known& known, neighbours::Neighbours& neighbours, Surroundings& hub) {
    const auto trusted = hub.trusted();
    neighbours::tick(neighbours, hub, trusted);

    auto& clock = hub.clock();
    const Mono now = clock.mono();
    const bool woke = known.woke_flag.exchange(false);
    const Duration every = check_every(hub.env());
    const std::uint64_t wall = wall_ms(clock);

    // The hub's view of each trusted device, read before the paths lock.
    std::vector<std::optional<Direct>> direct;
    direct.reserve(trusted.size());
    for (const auto& t : trusted) direct.push_back(hub.direct_ip(t.link()));
    std::vector<std::optional<SocketAddr>> from_book(trusted.size());
    {
        std::lock_guard g(known.paths_mutex);
        for (std::size_t i = 0; i < trusted.size(); ++i) {
            if (!direct[i] && !known.paths.contains(trusted[i].device)) from_book[i].emplace();
        }
    }
    for (std::size_t i = 0; i < trusted.size(); ++i) {
        if (!from_book[i]) continue;
        const auto addrs = hub.known_addrs(trusted[i].device);
        if (addrs.empty()) from_book[i].reset();
        else from_book[i] = addrs.front();
    }

    std::vector<std::pair<Key32, SocketAddr>> for_book;
    {
        std::lock_guard g(known.paths_mutex);
        std::set<Key32> devices;
        for (const auto& t : trusted) devices.insert(t.device);
        std::erase_if(known.paths, [&](const auto& e) { return !devices.contains(e.first); });
        for (std::size_t i = 0; i < trusted.size(); ++i) {
            const auto& t = trusted[i];
            if (direct[i]) {
                if (!direct[i]->udp) continue;
                const SocketAddr at = *direct[i]->udp;
                auto it = known.paths.find(t.device);
                if (it == known.paths.end()) {
                    it = known.paths.emplace(t.device, Path::fresh(at, t.identity, now, every)).first;
                }
                const bool same = it->second.confirmed && it->second.addr == at;
                if (!direct[i]->incoming && !same) for_book.emplace_back(t.device, at);
                it->second.confirm(at, now, wall, every);
            } else if (from_book[i] && !known.paths.contains(t.device)) {
                known.paths.emplace(t.device, Path::fresh(*from_book[i], t.identity, now, every));
            }
        }
        for (auto& [device, p] : known.paths) {
            if (p.overdue(now)) p.missed(now);
        }
    }

    bool changed = false;
    for (const auto& [device, at] : for_book) changed = hub.book_add(device, at) || changed;
    if (changed) hub.save_book();

    std::set<Key32> dial;
    if (woke && !hub.own_host()) {
        const auto used = hub.used_at();
        std::vector<Described> described;
        {
            std::lock_guard g(known.paths_mutex);
            for (std::size_t i = 0; i < trusted.size(); ++i) {
                if (direct[i]) continue;
                auto it = known.paths.find(trusted[i].device);
                if (it == known.paths.end()) continue;
                Described d;
                if (auto u = used.find(trusted[i].identity); u != used.end()) d.used_at = u->second;
                d.endpoint = trusted[i].endpoint;
                d.confirmed = it->second.confirmed;
                d.device = trusted[i].device;
                described.push_back(d);
            }
        }
        for (const auto& k : reach_out(std::move(described))) dial.insert(k);
    }

    std::vector<ToProbe> probes;
    std::vector<std::pair<Theirs, SocketAddr>> dials;
    {
        std::lock_guard g(known.paths_mutex);
        for (std::size_t i = 0; i < trusted.size(); ++i) {
            if (direct[i]) continue;
            auto it = known.paths.find(trusted[i].device);
            if (it == known.paths.end()) continue;
            Path& p = it->second;
            if (p.checking || p.next_check > now) continue;
            p.checking = now;
            if (dial.contains(trusted[i].device)) {
                p.dialled = true;
                dials.emplace_back(trusted[i], p.addr);
            } else {
                p.dialled = false;
                ++p.probes;
                probes.push_back(ToProbe{trusted[i].device, trusted[i].identity, p.addr});
            }
        }
    }
    for (auto& [t, at] : dials) {
        hub.spawn([&known, &hub, t = std::move(t), at]() mutable { return reach_device(known, hub, std::move(t), at); });
    }

    {
        std::lock_guard g(known.sent_mutex);
        drop_old_sent(known.sent, now);
    }
    for (const auto& p : probes) {
        const auto probe = new_probe(known, hub);
        if (!probe) break;
        {
            std::lock_guard g(known.sent_mutex);
            known.sent.push_back(Sent{clock.mono(), {p.addr}, p.identity, *probe, p.device, {}});
        }
        hub.send_probe(*probe, p.addr);
    }

    keepalives(known, neighbours, hub);
}

asio::awaitable<void> paths_task(std::shared_ptr<Known> known,
                                 std::shared_ptr<neighbours::Neighbours> neighbours,
                                 std::shared_ptr<Surroundings> hub,
                                 velkaron_platform::watch::Receiver<bool> stop) {
    stop.mark_seen();
    for (;;) {
        pass(*known, *neighbours, *hub);
        // The next pass comes on the beat the daemon's other loops keep, so
        // an idle daemon wakes once for all of them. The stop wait loses
        // every pass: it ends quietly.
        auto& clock = hub->clock();
        const Duration every = pass_interval(hub->env());
        const Mono next = velkaron_platform::timer::next_beat(clock.mono(), every);
        auto woke = co_await velkaron_platform::race::first(clock.quiet_sleep_until(next), stop.quiet_changed());
        if (woke.index() == 1) break;
    }
}

asio::awaitable<void> reach_device(Known& known, Surroundings& hub, Theirs device, SocketAddr addr) {
    std::expected<daemon::SessionRef, LinkError> outcome =
        std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
    const bool udp = hub.udp_addr().has_value();
    if (udp) {
        outcome = co_await hub.connect(addr, CarrierKind::Udp, device.key, udp_limit);
        if (!outcome && outcome.error().kind != LinkError::Kind::Closed) {
            log().debug("over UDP: {}", outcome.error().display());
        }
    }
    if (!udp || (!outcome && outcome.error().kind != LinkError::Kind::Closed)) {
        outcome = co_await hub.connect(addr, CarrierKind::Tcp, device.key, tcp_limit);
    }
    auto& clock = hub.clock();
    const std::string at = socket_addr_text(addr);
    if (outcome) {
        log().info("reached {}'s device at its known path {}", short8(device.identity), at);
        hub.on_session(std::move(*outcome));
        known.confirm(device.device, device.identity, addr, clock.mono(), wall_ms(clock), check_every(hub.env()));
    } else if (replaced(outcome.error())) {
        known.confirm(device.device, device.identity, addr, clock.mono(), wall_ms(clock), check_every(hub.env()));
    } else {
        log().debug("{}'s device at {}: {}", short8(device.identity), at, outcome.error().display());
        std::lock_guard g(known.paths_mutex);
        if (auto it = known.paths.find(device.device); it != known.paths.end()) it->second.missed(clock.mono());
    }
}

}  // namespace velkarond::known
