// The session table: events, the duplicate rule, accept, relays, probes,
// attached channels and shutdown.
#include <algorithm>
#include <chrono>

#include "link/endpoint.hpp"
#include "link/session.hpp"
#include "platform/timer.hpp"

namespace velkaron_link::endpoint {

namespace rt = velkaron_platform::runtime;
using conn::CloseReason;
using conn::ConnEvent;
using session::Session;
using session::SessionInner;

namespace {

int preference(const Path& p) {
    if (p.is_relayed()) return 0;
    if (p.is_stream() && p.carrier() == CarrierKind::Ble) return 1;
    return 2;
}

struct Facts {
    int preference = 0;
    std::optional<Instant> established;
    Admission::Kind admission = Admission::Kind::Known;
    std::uint64_t counter = 0;
    bool incoming = false;
    bool live = false;
};

Facts facts_of(SessionInner& s) {
    auto g = s.lock();
    Facts f;
    f.preference = preference(g->path());
    f.established = g->established_at();
    f.admission = g->admission().kind;
    f.counter = g->counter();
    f.incoming = s.incoming();
    f.live = g->is_established() && !g->is_closed();
    return f;
}

// Who the rule closes when `n` becomes established beside `o`.
enum class Verdict : std::uint8_t {
    OtherLoses,
    NewLoses,
    // `n` lost a race: it loses only if `o` still answers, since the peer
    // may have restarted and be dialling again with nothing left of `o`.
    NewLosesIfOtherAnswers,
};

Verdict judge(const Facts& o, const Facts& n, const Key32& o_initiator, const Key32& n_initiator) {
    bool race = false;
    if (o.established && n.established && o.incoming != n.incoming) {
        const auto d = *o.established > *n.established ? *o.established - *n.established
                                                       : *n.established - *o.established;
        race = std::chrono::duration_cast<std::chrono::seconds>(d).count() < 10;
    }
    auto lost_race = [](bool o_loses) {
        return o_loses ? Verdict::OtherLoses : Verdict::NewLosesIfOtherAnswers;
    };
    if (o.preference != n.preference)
        return o.preference < n.preference ? Verdict::OtherLoses : Verdict::NewLoses;
    const bool o_secret = o.admission == Admission::Kind::Secret;
    const bool n_secret = n.admission == Admission::Kind::Secret;
    if (race && o_secret != n_secret) return lost_race(n_secret);
    if (race && o_secret && n_secret && o.counter != n.counter)
        return lost_race(o.counter < n.counter);
    if (!race) return Verdict::OtherLoses;
    return lost_race(!(o_initiator < n_initiator));
}

// How long an older session has to answer a ping: three of its round trips,
// at least 200 ms; 100 ms stands in for a round trip not measured yet.
Duration answer_window(const std::optional<Duration>& srtt) {
    return std::max<Duration>(3 * srtt.value_or(100ms), 200ms);
}

// Pings `o` and waits until it hears anything back or its window ends. A
// lost ping is not resent by the connection, so it is asked three times.
asio::awaitable<bool> answers(std::shared_ptr<SessionInner> o) {
    const Instant asked = std::chrono::steady_clock::now();
    Duration window;
    {
        auto g = o->lock();
        window = answer_window(g->smoothed_rtt());
        g->check();
    }
    const Instant end = asked + window;
    Instant next_ask = asked + window / 3;
    for (;;) {
        const Instant now = std::chrono::steady_clock::now();
        {
            auto g = o->lock();
            if (g->is_closed()) co_return false;
            if (g->last_heard() >= asked) co_return true;
            if (now >= end) co_return false;
            if (now >= next_ask) {
                g->check();
                next_ask += window / 3;
            }
        }
        co_await velkaron_platform::timer::sleep(std::min<Duration>(5ms, end - now));
    }
}

}  // namespace

void EndpointInner::on_session_event(const std::shared_ptr<SessionInner>& s,
                                     const ConnEvent& event) {
    switch (event.kind) {
        case ConnEvent::Kind::Closed:
            events.send(EndpointEvent{EndpointEvent::Closed{s->peer_key(), event.reason}});
            return;
        case ConnEvent::Kind::Confirmed:
            on_confirmed(s, event.counter);
            return;
        case ConnEvent::Kind::Established:
            on_established(s);
            return;
    }
}

void EndpointInner::on_established(const std::shared_ptr<SessionInner>& n) {
    std::vector<std::shared_ptr<SessionInner>> others;
    {
        auto g = lock(state_mutex);
        for (auto& [index, s] : state.sessions)
            if (s != n && s->index() != n->index() && s->peer_key() == n->peer_key())
                others.push_back(s);
    }
    settle(n, std::move(others), 0);
}

void EndpointInner::close_replaced(SessionInner& loser) {
    std::vector<ConnEvent> evs;
    {
        auto g = loser.lock();
        g->close_local(CloseReason::of(CloseReason::Kind::Replaced));
        evs = g->take_events();
    }
    for (auto& e : evs)
        if (e.kind == ConnEvent::Kind::Closed)
            events.send(EndpointEvent{EndpointEvent::Closed{loser.peer_key(), e.reason}});
}

void EndpointInner::settle(const std::shared_ptr<SessionInner>& n,
                           std::vector<std::shared_ptr<SessionInner>> others, std::size_t from) {
    const Facts nf = facts_of(*n);
    if (!nf.live) return;
    const Key32& own = static_keys.public_key().x25519();
    const Key32& n_init = n->incoming() ? n->peer_key() : own;
    for (std::size_t i = from; i < others.size(); ++i) {
        const auto& o = others[i];
        const Facts of = facts_of(*o);
        if (!of.live) continue;
        const Key32& o_init = o->incoming() ? o->peer_key() : own;
        switch (judge(of, nf, o_init, n_init)) {
            case Verdict::OtherLoses:
                close_replaced(*o);
                continue;
            case Verdict::NewLoses:
                close_replaced(*n);
                return;
            case Verdict::NewLosesIfOtherAnswers:
                // The rest of the rule waits for the answer, off this task.
                runtime.spawn([ep = weak_from_this(), n, others = std::move(others),
                               i]() mutable -> asio::awaitable<void> {
                    const bool alive = co_await answers(others[i]);
                    auto self = ep.lock();
                    if (!self) co_return;
                    if (n->lock()->is_closed()) co_return;
                    const bool open = !others[i]->lock()->is_closed();
                    if (alive && open) {
                        self->close_replaced(*n);
                        co_return;
                    }
                    if (open) self->close_replaced(*others[i]);
                    self->settle(n, std::move(others), i + 1);
                });
                return;
        }
    }
    announce(n);
}

void EndpointInner::announce(const std::shared_ptr<SessionInner>& n) {
    std::optional<conn::PeerIdentity> id;
    {
        auto g = n->lock();
        if (g->is_closed()) return;
        g->set_admitted();
        id = g->peer_identity();
    }
    n->notify_changed();
    events.send(EndpointEvent{EndpointEvent::Established{n->peer_key(), id, !n->incoming()}});
    if (n->incoming() && accepted_tx) (void)accepted_tx->send(n);
}

void EndpointInner::remove_session(std::uint32_t index) {
    std::shared_ptr<SessionInner> gone;
    auto g = lock(state_mutex);
    auto it = state.sessions.find(index);
    if (it == state.sessions.end()) return;
    gone = std::move(it->second);
    state.sessions.erase(it);
    forget_unconfirmed_locked(index);
    g.unlock();
}

bool EndpointInner::close_sessions() {
    if (closed.exchange(true)) return false;
    std::vector<std::shared_ptr<SessionInner>> all;
    {
        auto g = lock(state_mutex);
        all.reserve(state.sessions.size());
        for (auto& [i, s] : state.sessions) all.push_back(s);
    }
    for (auto& s : all) {
        std::vector<ConnEvent> evs;
        {
            auto g = s->lock();
            g->close_local(CloseReason::of(CloseReason::Kind::EndpointClosed));
            evs = g->take_events();
        }
        // The endpoint may be mid-destruction: broadcast directly.
        for (auto& e : evs)
            if (e.kind == ConnEvent::Kind::Closed)
                events.send(EndpointEvent{EndpointEvent::Closed{s->peer_key(), e.reason}});
    }
    return true;
}

void EndpointInner::stop_carriers() {
    std::vector<rt::AbortHandle> list;
    {
        auto g = lock(carriers_mutex);
        list.swap(carriers);
    }
    if (!rt::current()) {
        for (auto& h : list) h.abort();
        return;
    }
    runtime.spawn([list = std::move(list)]() -> asio::awaitable<void> {
        co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(100));
        for (auto& h : list) h.abort();
    });
}

// ---- Endpoint: sessions and events ----

velkaron_platform::broadcast::Receiver<EndpointEvent> Endpoint::events() const {
    return inner_->events.subscribe();
}

asio::awaitable<std::optional<Session>> Endpoint::accept() const {
    auto inner = inner_;
    auto permit = co_await inner->accepted_lock.acquire();
    if (!permit) co_return std::nullopt;
    for (;;) {
        auto s = co_await inner->accepted_rx->recv();
        if (!s) co_return std::nullopt;
        bool is_closed;
        {
            auto g = (*s)->lock();
            is_closed = g->is_closed();
        }
        if (!is_closed) co_return Session(std::move(*s));
    }
}

std::vector<Session> Endpoint::sessions() const {
    std::vector<Session> out;
    auto g = lock(inner_->state_mutex);
    out.reserve(inner_->state.sessions.size());
    for (auto& [i, s] : inner_->state.sessions) out.emplace_back(s);
    return out;
}

void Endpoint::recheck_peers() const {
    for (auto& s : sessions()) s.recheck_identity();
}

void Endpoint::set_identity(std::optional<IdentityProof> proof) const {
    std::unique_lock g(inner_->identity_mutex);
    inner_->identity = std::move(proof);
}

velkaron_platform::channel::Receiver<Probe> Endpoint::probes() const {
    auto [tx, rx] = velkaron_platform::channel::bounded<Probe>(256);
    std::optional<velkaron_platform::channel::Sender<Probe>> old;
    {
        auto g = lock(inner_->probe_mutex);
        old.swap(inner_->probe_tx);
        inner_->probe_tx.emplace(std::move(tx));
    }
    return std::move(rx);
}

void Endpoint::send_probe(ByteView bytes, const SocketAddr& to) const {
    if (inner_->udp) inner_->udp->try_send_to(bytes, to);
}

void Endpoint::relay_open_within(std::uint32_t id, const Session& a, const Session& b,
                                 std::shared_ptr<std::atomic<std::uint64_t>> budget) const {
    Relay old;
    auto g = lock(inner_->relays_mutex);
    auto& slot = inner_->relays[id];
    old = std::move(slot);
    slot = Relay{a.inner(), b.inner(), std::move(budget)};
    g.unlock();
}

void Endpoint::relay_open(std::uint32_t id, const Session& a, const Session& b) const {
    relay_open_within(id, a, b, nullptr);
}

void Endpoint::relay_close(std::uint32_t id) const {
    Relay old;
    auto g = lock(inner_->relays_mutex);
    auto it = inner_->relays.find(id);
    if (it == inner_->relays.end()) return;
    old = std::move(it->second);
    inner_->relays.erase(it);
    g.unlock();
}

Attached Endpoint::attach(carrier::ByteChannel channel, std::string description,
                          CarrierKind kind) const {
    auto spawned =
        carrier::spawn_halves(inner_->runtime, std::move(channel), std::move(description),
                              std::nullopt, kind, make_ingress(inner_));
    inner_->track(spawned.reader.abort_handle());
    return Attached(std::move(spawned.path));
}

void Attached::close() const {
    if (path_.is_stream()) path_.close();
}

bool Attached::carries(const Session& s) const {
    return s.path().same(path_);
}

bool Attached::is_closed() const {
    return path_.is_closed();
}

void Endpoint::close() const {
    if (inner_->close_sessions()) inner_->stop_carriers();
}

bool Endpoint::is_closed() const {
    return inner_->closed.load(std::memory_order_acquire);
}

asio::awaitable<void> Endpoint::close_gracefully(Duration timeout) const {
    auto inner = inner_;
    if (inner->close_sessions()) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool empty;
            {
                auto g = lock(inner->state_mutex);
                empty = inner->state.sessions.empty();
            }
            if (empty || std::chrono::steady_clock::now() >= deadline) {
                co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(20));
                break;
            }
            co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(5));
        }
    }
    inner->stop_carriers();
}

}  // namespace velkaron_link::endpoint
