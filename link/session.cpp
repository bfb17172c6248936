#include "link/session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <exception>

#include "link/endpoint.hpp"
#include "platform/race.hpp"

namespace velkaron_link::session {

namespace {

Instant clock_now() {
    return std::chrono::steady_clock::now();
}

conn::ConnInit with_signals(conn::ConnInit init, std::shared_ptr<SessionSignals> s) {
    init.signals = std::move(s);
    return init;
}

}  // namespace

// ---------------------------------------------------------------- shared record

std::shared_ptr<SessionInner> SessionInner::create(conn::ConnInit init, Instant now, bool incoming,
                                                   Key32 peer_key, std::uint32_t index,
                                                   std::weak_ptr<endpoint::EndpointInner> ep) {
    return std::make_shared<SessionInner>(Tag{}, std::move(init), now, incoming, peer_key, index,
                                          std::move(ep));
}

SessionInner::SessionInner(Tag, conn::ConnInit init, Instant now, bool incoming, Key32 peer_key,
                           std::uint32_t index, std::weak_ptr<endpoint::EndpointInner> ep)
    : signals(std::make_shared<SessionSignals>()),
      endpoint(std::move(ep)),
      incoming_(incoming),
      peer_key_(peer_key),
      index_(index),
      conn_(with_signals(std::move(init), signals), now) {}

ConnGuard SessionInner::lock() {
    return ConnGuard(std::unique_lock<std::mutex>(mutex_), conn_);
}

bool SessionInner::recv(ByteView packet, const Path& path) {
    std::vector<conn::ConnEvent> events;
    bool deferred = false;
    {
        auto g = lock();
        g->recv_packet(packet, path, clock_now());
        events = g->take_events();
        deferred = g->has_wakers();
    }
    handle_events(std::move(events));
    return deferred;
}

void SessionInner::flush_wakes() {
    std::vector<conn::Waker> wakers;
    {
        auto g = lock();
        wakers = g->take_wakers();
    }
    for (auto& w : wakers)
        if (w) std::exchange(w, nullptr)();
}

void SessionInner::handle_events(const std::vector<conn::ConnEvent>& events) {
    if (events.empty()) return;
    auto ep = endpoint.lock();
    if (!ep) return;
    auto self = shared_from_this();
    for (const auto& e : events) ep->on_session_event(self, e);
}

// ---------------------------------------------------------------- drive task

namespace detail {

std::vector<std::pair<std::size_t, std::size_t>> group_by_path(
    std::span<const conn::Transmit> transmits) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < transmits.size();) {
        std::size_t j = i + 1;
        while (j < transmits.size() && transmits[j].path.same(transmits[i].path)) ++j;
        out.emplace_back(i, j);
        i = j;
    }
    return out;
}

}  // namespace detail

namespace {

// Runs the connection's timers now; used when the wait ended at the deadline
// and when a dead stream carrier must be noticed at once.
void run_timers(SessionInner& inner, const Path* only_on) {
    std::vector<conn::ConnEvent> events;
    {
        auto g = inner.lock();
        if (only_on && !g->path().same(*only_on)) return;
        g->handle_timeout(clock_now());
        events = g->take_events();
    }
    inner.handle_events(std::move(events));
}

asio::awaitable<void> pump(SessionInner& inner, const BatchSender& send) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<conn::Transmit> transmits;
    transmits.reserve(transmit_batch);
    std::vector<Bytes> packets;
    packets.reserve(transmit_batch);
    // Buffers of packets sent in the last pass, given back for the next ones.
    std::vector<Bytes> spent;
    spent.reserve(transmit_batch);
    std::vector<conn::ConnEvent> events;
    SessionSignals& signals = *inner.signals;

    for (;;) {
        {
            auto g = inner.lock();
            for (auto& b : spent) g->recycle_packet(std::move(b));
            spent.clear();
            const Instant now = clock_now();
            while (transmits.size() < transmit_batch) {
                auto t = g->poll_transmit(now);
                if (!t) break;
                transmits.push_back(std::move(*t));
            }
            g->take_events(events);
        }
        inner.handle_events(events);
        events.clear();

        if (!transmits.empty()) {
            // Consecutive transmits on the same path go out as one batch.
            for (auto [i, j] : detail::group_by_path(transmits)) {
                packets.clear();
                for (std::size_t k = i; k < j; ++k)
                    packets.push_back(std::move(transmits[k].packet));
                const Path& path = transmits[i].path;
                const std::error_code ec = co_await send(path, packets);
                for (auto& b : packets) spent.push_back(std::move(b));
                if (ec) {
                    // Only a dead byte stream matters at once; loss recovery and
                    // the idle timer deal with everything else.
                    const Path& under = path.innermost();
                    if (under.is_stream() && under.is_closed()) run_timers(inner, &path);
                }
            }
            transmits.clear();
            continue;
        }

        std::optional<Instant> deadline;
        bool finished = false;
        {
            auto g = inner.lock();
            deadline = g->poll_timeout();
            finished = g->is_finished();
        }
        if (finished) co_return;

        bool fired = false;
        if (!deadline) {
            co_await signals.driver.notified();
        } else if (*deadline <= clock_now()) {
            fired = true;
        } else if (!signals.driver.try_take()) {
            timer.expires_at(*deadline);
            // Neither wait throws when the other ends it: a cancelled timer
            // completes with an error code, the notice quietly.
            auto r = co_await velkaron_platform::race::first(
                signals.driver.quiet_notified(), timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            fired = r.index() == 1;
        }
        if (fired) run_timers(inner, nullptr);
    }
}

// Closes a stream carrier of the session's own and leaves the endpoint's
// table. Runs also when the task is aborted.
void leave(const std::shared_ptr<SessionInner>& inner) {
    Path path;
    {
        auto g = inner->lock();
        path = g->path();
    }
    if (path.is_stream()) path.close();
    if (auto ep = inner->endpoint.lock()) ep->remove_session(inner->index());
}

}  // namespace

asio::awaitable<void> drive_with(std::shared_ptr<SessionInner> inner, BatchSender send) {
    std::exception_ptr failure;
    try {
        co_await pump(*inner, send);
    } catch (...) {
        failure = std::current_exception();
    }
    leave(inner);
    inner.reset();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> drive(std::shared_ptr<SessionInner> inner) {
    co_await drive_with(std::move(inner), [](const Path& path, std::span<const Bytes> packets) {
        return path.send_batch(packets);
    });
}

}  // namespace velkaron_link::session
