// The dial pass: when to dial, whom, at which addresses, and the back-offs
// that keep a device that does not answer from being dialled too often.

#include <set>

#include "encoding/text.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto udp_limit = 2s;
constexpr auto tcp_limit = 3s;

std::string device_id(const Key32& device) { return velkaron_encoding::text::hex(device); }

bool replaced(const LinkError& e) {
    return e.kind == LinkError::Kind::Closed && e.reason &&
           e.reason->kind == CloseReason::Kind::Replaced;
}

// What one connect task's address attempts share.
struct Attempts {
    std::mutex mutex;
    std::size_t left = 0;
    bool reached = false;
    velkaron_platform::notify::Notify done;
    velkaron_platform::watch::Sender<bool> stop{false};
};

}  // namespace

bool Sessions::alone() {
    // A contact's device that keeps a session with this one alive is company
    // enough for the sparing timer.
    if (!own_sessions().empty()) return false;
    return !(rendezvous.anchored && rendezvous.anchored());
}

namespace {

// The contacts whose log the core holds with at least one linked device.
std::vector<Key32> reachable(const DialView& view) {
    std::vector<Key32> out;
    for (const auto& c : view.contacts) {
        if (c.devices && !c.devices->empty()) out.push_back(c.person);
    }
    return out;
}

}  // namespace

void Sessions::tell_known(const std::shared_ptr<const DialView>& view) {
    if (!rendezvous.knows) return;
    {
        // Told of this view already: the same people, every one known now.
        std::lock_guard g(dial_memo_mutex_);
        if (told_view_ == view) return;
        told_view_ = view;
    }
    rendezvous.knows(reachable(*view));
}

Verdict Sessions::pass(PeerClock::Mono now) {
    // A call or group call in progress has no service to come from in this
    // build.
    // The core is read and let go before rendezvous is told.
    if (rendezvous.knows) tell_known(roster_->shared_dial_view());
    if (conditions.helps()) {
        auto g = std::unique_lock(sparing_mutex_);
        sparing_.start_over(now);
        return Verdict::Full;
    }
    const bool lonely = alone();
    auto g = std::unique_lock(sparing_mutex_);
    return sparing_.due(now, lonely) ? Verdict::Sparing : Verdict::None;
}

std::shared_ptr<const std::vector<DialDevice>> Sessions::standing_devices(std::shared_ptr<const DialView>& view) {
    // Rendezvous locks the core itself for its standing devices: asked
    // while the core is not held.
    if (!rendezvous.marks) return std::make_shared<const std::vector<DialDevice>>(rendezvous.standing());
    // They follow from the core and the in-use marks alone: read again only
    // when either moved. Both are read before them, so what is kept is never
    // older than what it is kept under.
    const std::uint64_t marks = rendezvous.marks();
    view = roster_->shared_dial_view();
    {
        std::lock_guard g(dial_memo_mutex_);
        if (standing_ && standing_view_ == view && standing_marks_ == marks) return standing_;
    }
    auto fresh = std::make_shared<const std::vector<DialDevice>>(rendezvous.standing());
    std::lock_guard g(dial_memo_mutex_);
    standing_view_ = view;
    standing_marks_ = marks;
    standing_ = fresh;
    return fresh;
}

Sessions::Due Sessions::due_now(bool sparing) {
    Due due;
    if (!sparing && rendezvous.standing) due.standing = standing_devices(due.view);
    if (!due.view) due.view = roster_->shared_dial_view();
    const DialView& view = *due.view;
    if (!view.identity) return due;
    auto& out = due.devices;
    const auto listed = [&](const Key32& device) {
        return std::ranges::any_of(out, [&](const DialDevice* d) { return d->device == device; });
    };
    for (const auto& d : view.own) out.push_back(&d);
    tell_known(due.view);
    const auto connects = [](const DialContact& c) { return c.trusted && !c.refused && c.devices; };
    if (!sparing && rendezvous.in_use) {
        for (const auto& c : view.contacts) {
            if (!connects(c) || !rendezvous.in_use(c.person)) continue;
            for (const auto& d : *c.devices) out.push_back(&d);
        }
    }
    if (due.standing) {
        for (const auto& d : *due.standing) {
            if (!listed(d.device)) out.push_back(&d);
        }
    }
    // An extra instance is bound to no rendezvous: its recovery work is
    // dialled here, and the link keeps one session a peer when both dial.
    if (!sparing && hooks_.recovery_work) {
        const auto people = hooks_.recovery_work();
        for (const auto& c : view.contacts) {
            if (c.refused || !c.devices || !people.contains(c.person)) continue;
            for (const auto& d : *c.devices) {
                if (!listed(d.device)) out.push_back(&d);
            }
        }
    }
    const std::set<Key32> neighbours = rendezvous.neighbours ? rendezvous.neighbours() : std::set<Key32>{};
    if (!neighbours.empty()) {
        for (const auto& c : view.contacts) {
            if (!connects(c)) continue;
            for (const auto& d : *c.devices) {
                if (neighbours.contains(d.device) && !listed(d.device)) out.push_back(&d);
            }
        }
    }
    return due;
}

std::vector<DialDevice> Sessions::to_dial(bool sparing) {
    std::vector<DialDevice> out;
    for (const DialDevice* d : due_now(sparing).devices) out.push_back(*d);
    return out;
}

std::optional<std::vector<DialDevice>> Sessions::own_devices() {
    const auto view = roster_->shared_dial_view();
    if (!view->identity) return std::nullopt;
    return view->own;
}

void Sessions::connect_to(bool sparing) {
    const auto now = clock.mono();
    // The link may hold a session the hub has not admitted yet: one that
    // just replaced the admitted one, or came in while this runtime was
    // busy. A dial now would race it, and the link, keeping one session a
    // peer, might cut that one with whatever runs on it.
    std::set<Key32> linked;
    if (dialer_) {
        for (const auto& s : dialer_->sessions()) {
            if (!s->is_closed() && !s->is_relayed() && s->carrier() != CarrierKind::Ble) linked.insert(s->peer_key());
        }
    }
    const Due due = due_now(sparing);
    for (const DialDevice* listed : due.devices) {
        const Key32 link_key = listed->link.x25519();
        if (is_direct_ip(link_key) || linked.contains(link_key)) continue;
        if (!sparing) {
            auto g = std::unique_lock(redial_mutex_);
            if (auto it = redial_.find(listed->device); it != redial_.end() && now < it->second.next) {
                continue;
            }
        }
        if (deps_.unreadable_due && !deps_.unreadable_due(listed->device, link_key)) continue;
        if (!begin_dialling(listed->device)) continue;
        if (rendezvous.neighbour_dialling) rendezvous.neighbour_dialling(listed->device);
        {
            auto g = std::unique_lock(attempts_mutex_);
            ++attempts_[listed->device];
        }
        if (!hooks_.spawn) {
            end_dialling(listed->device);
            continue;
        }
        hooks_.spawn([self = shared_from_this(), device = *listed]() mutable {
            return self->connect_task(std::move(device));
        });
    }
    // In this order, on every run; each is started only when something in
    // it is due now, and decides again when it runs.
    if (rendezvous.ask_helpers && (!rendezvous.helpers_due || rendezvous.helpers_due(*due.view))) {
        rendezvous.ask_helpers();
    }
    if (rendezvous.reach_contacts && (!rendezvous.reach_due || rendezvous.reach_due(*due.view))) {
        rendezvous.reach_contacts();
    }
}

asio::awaitable<std::vector<Sessions::Candidate>> Sessions::candidate_addrs(const DialDevice& device) {
    const std::string id = device_id(device.device);
    BookView book = deps_.book_view ? deps_.book_view(device.device) : BookView{};
    std::vector<std::pair<std::string, std::optional<std::string>>> names;
    if (roster_->is_own(device.device) && hooks_.configured_peers) {
        for (auto& text : hooks_.configured_peers()) {
            auto it = book.manual.find(text);
            if (it == book.manual.end()) {
                names.emplace_back(text, text);
            } else if (it->second == id) {
                names.emplace_back(text, std::nullopt);
            }
        }
    }
    std::vector<Candidate> out;
    const auto known = [&](const SocketAddr& a) {
        return std::ranges::any_of(out, [&](const Candidate& c) { return c.addr == a; });
    };
    for (const auto& text : book.addrs) {
        if (auto addr = parse_socket_addr(text)) out.push_back({*addr, std::nullopt});
    }
    for (const auto& addr : roster_->host_addresses(device.device)) {
        if (!known(addr)) out.push_back({addr, std::nullopt});
    }
    for (auto& [text, learn] : names) {
        std::optional<std::vector<SocketAddr>> answer;
        if (deps_.lookup) answer = co_await deps_.lookup(text);
        std::vector<SocketAddr> found =
            deps_.remembered ? deps_.remembered(hooks_.resolved_file, text, answer)
                             : answer.value_or(std::vector<SocketAddr>{});
        for (const auto& addr : found) {
            if (!known(addr)) out.push_back({addr, learn});
        }
    }
    co_return out;
}

asio::awaitable<void> Sessions::connect_task(DialDevice device) {
    auto attempts = std::make_shared<Attempts>();
    {
        auto g = std::unique_lock(dial_stops_mutex_);
        dial_stops_.insert_or_assign(device.device, attempts->stop);
    }
    const auto candidates = co_await candidate_addrs(device);
    attempts->left = candidates.size();
    for (const auto& candidate : candidates) {
        hooks_.spawn([self = shared_from_this(), attempts, device,
                      candidate]() -> asio::awaitable<void> {
            std::expected<SessionRef, LinkError> outcome = std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
            if (self->dialer_->has_udp()) {
                outcome = co_await self->dialer_->connect(candidate.addr, CarrierKind::Udp, device.link,
                                                          udp_limit, attempts->stop.subscribe());
                if (!outcome && outcome.error().kind != LinkError::Kind::Closed) {
                    log().debug("over UDP: {}", outcome.error().display());
                }
            }
            if (!self->dialer_->has_udp() ||
                (!outcome && outcome.error().kind != LinkError::Kind::Closed)) {
                outcome = co_await self->dialer_->connect(candidate.addr, CarrierKind::Tcp, device.link,
                                                          tcp_limit, attempts->stop.subscribe());
            }
            bool reached = false;
            if (outcome) {
                attempts->stop.send(true);
                if (self->deps_.book_add) (void)self->deps_.book_add(device.device, candidate.addr);
                if (candidate.learn && self->deps_.book_set_manual) {
                    self->deps_.book_set_manual(*candidate.learn, device_id(device.device));
                }
                if (self->deps_.save_book) self->deps_.save_book();
                self->on_session(*outcome);
                reached = true;
            } else if (replaced(outcome.error())) {
                attempts->stop.send(true);
                reached = true;
            } else {
                log().debug("connect to {} at {}: {}", device_id(device.device),
                            socket_addr_text(candidate.addr), outcome.error().display());
            }
            bool last;
            {
                std::lock_guard g(attempts->mutex);
                attempts->reached = attempts->reached || reached;
                last = --attempts->left == 0;
            }
            if (last) attempts->done.notify_one();
        });
    }
    if (!candidates.empty()) co_await attempts->done.notified();
    bool reached;
    {
        std::lock_guard g(attempts->mutex);
        reached = attempts->reached;
    }
    reached = reached || is_direct_ip(device.link.x25519());
    // The back-off is in place before the device may be dialled again.
    if (!reached) failed_dial(device.device);
    {
        auto g = std::unique_lock(dial_stops_mutex_);
        dial_stops_.erase(device.device);
    }
    end_dialling(device.device);
}

void Sessions::failed_dial(const Key32& device) {
    const auto now = clock.mono();
    auto g = std::unique_lock(redial_mutex_);
    std::optional<PeerClock::Duration> previous;
    if (auto it = redial_.find(device); it != redial_.end()) previous = it->second.backoff;
    const auto backoff = redial::after(previous);
    redial_.insert_or_assign(device, Redial{now + backoff, backoff});
}

void Sessions::set_backoff(const Key32& device, PeerClock::Mono next, PeerClock::Duration backoff) {
    auto g = std::unique_lock(redial_mutex_);
    redial_.insert_or_assign(device, Redial{next, backoff});
}

bool Sessions::dialling(const Key32& device) {
    auto g = std::unique_lock(dialling_mutex_);
    return dialling_.contains(device);
}

bool Sessions::begin_dialling(const Key32& device) {
    auto g = std::unique_lock(dialling_mutex_);
    return dialling_.insert(device).second;
}

void Sessions::end_dialling(const Key32& device) {
    auto g = std::unique_lock(dialling_mutex_);
    dialling_.erase(device);
}

std::pair<std::uint64_t, std::optional<PeerClock::Duration>> Sessions::dialled(const Key32& device) {
    std::pair<std::uint64_t, std::optional<PeerClock::Duration>> out{0, std::nullopt};
    {
        auto g = std::unique_lock(attempts_mutex_);
        if (auto it = attempts_.find(device); it != attempts_.end()) out.first = it->second;
    }
    auto g = std::unique_lock(redial_mutex_);
    if (auto it = redial_.find(device); it != redial_.end()) out.second = it->second.backoff;
    return out;
}

Sessions::RedialShown Sessions::redial() {
    RedialShown shown;
    shown.helps = conditions.helps();
    shown.alone = alone();
    if (!shown.helps) {
        auto g = std::unique_lock(sparing_mutex_);
        shown.sparing = sparing_.shown(clock.mono());
    }
    return shown;
}

void Sessions::turned_to(std::span<const Key32> people) {
    const auto devices = roster_->devices_of(people);
    {
        auto g = std::unique_lock(redial_mutex_);
        for (const auto& d : devices) redial_.erase(d);
    }
    {
        auto g = std::unique_lock(sparing_mutex_);
        sparing_.start_over(clock.mono());
    }
    connect_to(false);
}

std::uint64_t Sessions::network_changed(const std::string& why) {
    const auto all = dialer_ ? dialer_->sessions() : std::vector<SessionRef>{};
    log().info("{}: checking {} sessions, then looking again", why, all.size());
    for (const auto& s : all) s->check();
    if (deps_.unreadables_network_changed) deps_.unreadables_network_changed();
    if (rendezvous.woke) rendezvous.woke();
    if (deps_.hosting_network_changed) deps_.hosting_network_changed();
    {
        auto g = std::unique_lock(redial_mutex_);
        redial_.clear();
    }
    {
        auto g = std::unique_lock(sparing_mutex_);
        sparing_.start_over(clock.mono());
    }
    discovery_wake.notify_one();
    // Extra instances: each hears of the change on its own runtime.
    if (deps_.instances_network_changed) deps_.instances_network_changed(why);
    if (hooks_.spawn) {
        // The second look holds the sessions only while it dials: across the
        // wait a stopped hub must be free to go, ports and all.
        hooks_.spawn([weak = weak_from_this()]() -> asio::awaitable<void> {
            PeerClock* clock = nullptr;
            if (auto self = weak.lock()) {
                self->connect_to(false);
                clock = &self->clock;
            } else {
                co_return;
            }
            co_await clock->sleep(11s);
            if (auto self = weak.lock()) {
                self->connect_to(false);
                if (self->rendezvous.reach_contacts) self->rendezvous.reach_contacts();
            }
        });
    }
    return all.size();
}

}  // namespace velkarond::daemon
