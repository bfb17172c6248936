/*
 * Binds the interface the known devices use to a live hub and starts their two long-running tasks.
 * HubSurroundings holds the hub weakly and locks it afresh in each call that needs it, so a call
 * after the hub is gone falls back to an empty or default value. Rendezvous and the handling of
 * found devices are reached through the hooks in Known, which this object shares ownership of.
 * start makes one such object and hands it to both the probe listener and the paths task.
 */
#include "velkarond/known/start.hpp"

#include <algorithm>

#include "velkarond/environment/later.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/known/paths_task.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::known {

namespace {

using daemon::Daemon;

// Keeps `owner` alive for as long as the task runs.
asio::awaitable<void> kept(std::shared_ptr<void> owner, std::function<asio::awaitable<void>()> task) {
    // Both parameters live in the coroutine frame, so the callable and its captures also last
    // until the task ends.
    co_await task();
    (void)owner;
}

// Must be owned by a shared_ptr, as hub_surroundings makes it: spawn gives each task a share of
// this object, and shared_from_this throws when there is no owner.
class HubSurroundings final : public Surroundings, public std::enable_shared_from_this<HubSurroundings> {
  public:
    // The hub must already be owned by a shared_ptr, or the weak reference stays empty and calls
    // act as if the hub were gone. The known pointer and the environment are copied, so replacing
    // them on the hub later does not reach this object.
    explicit HubSurroundings(Daemon& hub)
        : hub_(hub.weak_from_this()), known_(hub.known), env_(hub.environment.surroundings.env) {}

    daemon::PeerClock& clock() override {
        auto h = hub_.lock();
        return h && h->sessions ? h->sessions->clock : daemon::system_clock();
    }
    const Env& env() override { return env_; }
    // Because the task keeps this object alive, its callable may capture the Surroundings by
    // reference, as on_answer's do. With the hub gone the task is dropped without running.
    void spawn(std::function<asio::awaitable<void>()> task) override {
        auto h = hub_.lock();
        if (!h) return;
        h->runtime.spawn(kept(shared_from_this(), std::move(task)));
    }

    // Built under one core lock. A contact without a log, without a state or with a frozen one
    // yields no devices, and a key without link information is skipped. A device is an endpoint
    // when its link key is the host of one of the contact's reach records: with the one host K and
    // devices whose link keys are K and L, only the first is marked.
    std::vector<Theirs> trusted() override {
        auto h = hub_.lock();
        if (!h) return {};
        auto c = h->core();
        const core::Core& core = *c;
        std::vector<Theirs> out;
        for (const auto& [identity, contact] : presence::by_identity(core)) {
            if (!contact.trusted) continue;
            auto it = core.others.find(identity);
            if (it == core.others.end()) continue;
            const auto state = it->second.log.state();
            if (!state || state->frozen) continue;
            std::set<Key32> reach_keys;
            for (const auto& space : contact.spaces) {
                for (const auto& r : core.reach_of(space, identity)) reach_keys.insert(r.host);
            }
            for (const auto& [key, info] : state->keys) {
                if (!info.link) continue;
                Theirs t{identity, key, *info.link, false};
                t.endpoint = reach_keys.contains(t.link());
                out.push_back(std::move(t));
            }
        }
        return out;
    }

    // With this identity and two others present, of whom one is trusted and has two devices, the
    // space gives a group of those two devices. With only one other present it gives none.
    std::vector<std::vector<Key32>> groups(const std::vector<Theirs>& trusted) override {
        auto h = hub_.lock();
        if (!h) return {};
        auto c = h->core();
        const core::Core& core = *c;
        if (!core.identity) return {};
        const Key32 me = core.identity->log.state()->identity;
        std::vector<std::vector<Key32>> out;
        for (const auto& [id, holder] : core.holders) {
            if (!holder.space) continue;
            const auto present = holder.space->present();
            if (present.size() <= 2 || std::find(present.begin(), present.end(), me) == present.end()) continue;
            const std::set<Key32> people(present.begin(), present.end());
            std::vector<Key32> group;
            for (const auto& t : trusted) {
                if (people.contains(t.identity)) group.push_back(t.device);
            }
            if (!group.empty()) out.push_back(std::move(group));
        }
        return out;
    }

    std::uint64_t state_version() override {
        auto h = hub_.lock();
        return h ? h->core()->state_version() : 0;
    }

    // All three are read under one core lock, so they belong to the same state.
    ProbeSecrets probe_secrets() override {
        ProbeSecrets out;
        auto h = hub_.lock();
        if (!h) return out;
        auto c = h->core();
        out.discovery = c->discovery_secret();
        out.presence = presence::advertised(*c);
        out.contacts = presence::of_contacts(*c);
        return out;
    }

    bool own_host() override {
        auto h = hub_.lock();
        return h && host::own_grant(*h).has_value();
    }

    // The direct test and the session lookup are separate calls, so the session may close between
    // them; the result is then a Direct with no UDP address and incoming false, not nullopt. A
    // direct session over another carrier also leaves udp empty.
    std::optional<Direct> direct_ip(const Key32& link) override {
        auto h = hub_.lock();
        if (!h || !h->sessions || !h->sessions->is_direct_ip(link)) return std::nullopt;
        Direct d;
        if (auto s = h->sessions->session(link)) {
            if (s->carrier() == CarrierKind::Udp) d.udp = s->remote_addr();
            d.incoming = s->incoming();
        }
        return d;
    }
    bool has_session(const Key32& link) override {
        auto h = hub_.lock();
        return h && h->sessions && h->sessions->session(link) != nullptr;
    }
    std::optional<Duration> session_age(const Key32& link) override {
        auto h = hub_.lock();
        if (!h || !h->sessions) return std::nullopt;
        auto since = h->sessions->session_since(link);
        if (!since) return std::nullopt;
        return since->second;
    }
    std::vector<std::shared_ptr<ContactSession>> contact_sessions() override {
        auto h = hub_.lock();
        if (!h || !h->sessions) return {};
        std::vector<std::shared_ptr<ContactSession>> out;
        for (auto& [identity, s] : h->sessions->contacts_in_touch()) {
            out.push_back(link_contact(identity, std::move(s)));
        }
        return out;
    }
    std::vector<SocketAddr> known_addrs(const Key32& device) override {
        auto h = hub_.lock();
        return h && h->book ? h->book->known_addrs(device) : std::vector<SocketAddr>{};
    }
    bool book_add(const Key32& device, const SocketAddr& addr) override {
        auto h = hub_.lock();
        return h && h->book && h->book->lock()->add(device, addr);
    }
    void save_book() override {
        if (auto h = hub_.lock(); h && h->book) h->book->save();
    }
    void on_session(daemon::SessionRef session) override {
        if (auto h = hub_.lock(); h && h->sessions) h->sessions->on_session(std::move(session));
    }
    // The hook is tested first because calling an empty std::function throws; when unset, the
    // found address is ignored.
    asio::awaitable<void> discovered(SocketAddr addr) override {
        const auto& k = known_;
        if (k && k->hooks.discovered) co_await k->hooks.discovered(addr);
    }
    // True without a hub or sessions, where the other yes-or-no questions here answer false.
    bool helps() override {
        auto h = hub_.lock();
        return !h || !h->sessions || h->sessions->conditions.helps();
    }
    std::set<Key32> hosted_present() override {
        const auto& k = known_;
        return k && k->hooks.hosted_present ? k->hooks.hosted_present() : std::set<Key32>{};
    }
    std::uint64_t change_counter() override {
        auto h = hub_.lock();
        return h ? h->changes.get() : 0;
    }

    std::optional<SocketAddr> udp_addr() override {
        auto h = hub_.lock();
        return h ? h->endpoint.udp_addr() : std::nullopt;
    }
    std::vector<networks::Ipv4> local_v4() override {
        std::vector<networks::Ipv4> out;
        for (const auto& ip : daemon::local_ips()) {
            if (ip.is_v4()) out.push_back(ip.to_v4().to_bytes());
        }
        return out;
    }
    std::optional<std::vector<networks::Subnet>> link_subnets() override { return networks::link_subnets(); }
    void send_probe(std::span<const std::uint8_t> bytes, const SocketAddr& to) override {
        if (auto h = hub_.lock()) h->endpoint.send_probe(bytes, to);
    }
    asio::awaitable<std::expected<daemon::SessionRef, LinkError>> connect(SocketAddr addr, CarrierKind carrier,
                                                                        const HybridPublicKey& key,
                                                                        Duration limit) override {
        // The coroutine frame holds h, so the hub stays alive until the dial ends. Without
        // sessions the caller gets NoCarrier and nothing is dialled.
        auto h = hub_.lock();
        if (!h || !h->sessions) co_return std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
        co_return co_await h->sessions->dialer().connect(addr, carrier, key, limit, h->stopping.subscribe());
    }

    std::map<Key32, Mono> used_at() override {
        const auto& k = known_;
        return k && k->hooks.used_at ? k->hooks.used_at() : std::map<Key32, Mono>{};
    }
    bool in_use(const Key32& identity) override {
        const auto& k = known_;
        return k && k->hooks.in_use && k->hooks.in_use(identity);
    }
    void step(const Key32& identity, std::uint8_t mark, std::string text) override {
        const auto& k = known_;
        if (k && k->hooks.step) k->hooks.step(identity, mark, std::move(text));
    }
    asio::awaitable<void> found_near(Key32 identity, SocketAddr addr) override {
        const auto& k = known_;
        if (k && k->hooks.found_near) co_await k->hooks.found_near(identity, addr);
    }

  private:
    std::weak_ptr<Daemon> hub_;
    // The table outlives every task that reaches it through here.
    std::shared_ptr<Known> known_;
    Env env_;
};

}  // namespace

std::shared_ptr<Surroundings> hub_surroundings(Daemon& hub) { return std::make_shared<HubSurroundings>(hub); }

void start(Daemon& hub) {
    // The flag is tested last, so a call made before known or neighbours is set leaves it clear
    // and a later call can still start the tasks. The exchange lets only one of several callers
    // through.
    if (!hub.known || !hub.neighbours || hub.known->started.exchange(true)) return;
    auto side = hub_surroundings(hub);
    hub.runtime.spawn(probe_listener(hub.known, side, hub.endpoint.probes()));
    // Done before the paths task is spawned, so that its first pass already finds the table woken,
    // and before side is moved away on the next line.
    hub.known->woke(side->clock().mono());
    hub.runtime.spawn(paths_task(hub.known, hub.neighbours, std::move(side), hub.stopping.subscribe()));
}

}  // namespace velkarond::known
