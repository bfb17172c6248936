// The dialler's way to the link endpoint. The link keeps one session a
// peer, so two handshakes with one peer at once leave one session and cut
// the other, with whatever ran on it: a dial that sets out while another
// to the same peer, address and carrier is under way waits for it and
// takes the session it made, or its failure, and so does one that sets
// out just after it landed (a handshake on a LAN takes under a
// millisecond, less than the openers of a device that starts are apart).
// Each dial keeps its own stop and limit: a follower gives up by them
// whatever its leader does, and dials again itself where its leader was
// stopped, went, or ran out of a shorter limit.

#include <asio/experimental/awaitable_operators.hpp>
#include <map>
#include <tuple>

#include "platform/timer.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

using Outcome = std::expected<SessionRef, LinkError>;
using Route = std::tuple<Key32, std::string, CarrierKind>;
using Clock = std::chrono::steady_clock;

// One dial under way, and what it came to once it landed.
struct Flight {
    velkaron_platform::watch::Sender<bool> landed{false};
    Outcome outcome = std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
    // When its leader gives up by its own limit.
    Clock::time_point deadline{};
    // Its leader was stopped, or its dial went before it ended: what it
    // came to says nothing of the route.
    bool given_up = false;
};

// A session a dial made, and when.
struct Landed {
    SessionRef session;
    Clock::time_point at;
};

// The dials under way and landed just now, shared with every dial's frame,
// which may outlast the dialler at the end of the process.
struct Table {
    std::mutex mutex;
    std::map<Route, std::shared_ptr<Flight>> flights;
    std::map<Route, Landed> landed;
    // Dials under way by peer, and a count of those that landed.
    std::map<Key32, std::size_t> in_air;
    std::uint64_t landings_count = 0;
    velkaron_platform::watch::Sender<std::uint64_t> landings{0};
};

// Lands the leader's flight on every way out of its dial: with what the
// dial came to, or given up when the dial is cancelled or its frame is
// destroyed in the middle, so that no later dial joins a flight that never
// lands and `settled` returns.
class Landing {
  public:
    Landing(std::shared_ptr<Table> table, std::shared_ptr<Flight> flight, Route route)
        : table_(std::move(table)), flight_(std::move(flight)), route_(std::move(route)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() { land(std::unexpected(LinkError::of(LinkError::Kind::Timeout)), true); }

    void land(const Outcome& outcome, bool given_up) {
        if (done_) return;
        done_ = true;
        const Key32& peer = std::get<0>(route_);
        std::uint64_t landings = 0;
        {
            std::lock_guard g(table_->mutex);
            flight_->outcome = outcome;
            flight_->given_up = given_up;
            if (outcome) table_->landed.insert_or_assign(route_, Landed{*outcome, Clock::now()});
            if (const auto it = table_->flights.find(route_); it != table_->flights.end() && it->second == flight_)
                table_->flights.erase(it);
            if (--table_->in_air[peer] == 0) table_->in_air.erase(peer);
            landings = ++table_->landings_count;
        }
        flight_->landed.send(true);
        table_->landings.send(landings);
    }

  private:
    std::shared_ptr<Table> table_;
    std::shared_ptr<Flight> flight_;
    Route route_;
    bool done_ = false;
};

class EndpointDialer final : public Dialer {
  public:
    explicit EndpointDialer(velkaron_link::endpoint::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    bool has_udp() const override { return endpoint_.udp_addr().has_value(); }
    std::optional<SocketAddr> listening() const override {
        return endpoint_.udp_addr() ? endpoint_.udp_addr() : endpoint_.tcp_addr();
    }
    asio::awaitable<Outcome> connect(SocketAddr addr, CarrierKind carrier, const HybridPublicKey& key,
                                     std::optional<PeerClock::Duration> limit,
                                     velkaron_platform::watch::Receiver<bool> stop) override {
        using namespace asio::experimental::awaitable_operators;
        const Key32 peer = key.x25519();
        const Route route{peer, socket_addr_text(addr), carrier};
        const auto table = table_;
        // Each dial keeps its own limit, whether it leads or follows.
        const auto deadline =
            Clock::now() + (limit ? std::chrono::duration_cast<Clock::duration>(*limit)
                                  : std::chrono::duration_cast<Clock::duration>(
                                        endpoint_.inner()->config.connect_timeout));
        for (;;) {
            std::shared_ptr<Flight> flight;
            bool leads = false;
            {
                std::lock_guard g(table->mutex);
                const auto now = Clock::now();
                std::erase_if(table->landed, [&](const auto& e) { return now - e.second.at >= just_landed; });
                if (const auto it = table->landed.find(route);
                    it != table->landed.end() && !it->second.session->is_closed())
                    co_return it->second.session;
                auto& f = table->flights[route];
                if (!f) {
                    f = std::make_shared<Flight>();
                    f->deadline = deadline;
                    leads = true;
                    ++table->in_air[peer];
                }
                flight = f;
            }
            if (leads) co_return co_await lead(table, std::move(flight), route, addr, carrier, key, deadline, stop);
            // A follower gives up by its own stop and limit, as the
            // endpoint does: a timeout.
            auto landed = flight->landed.subscribe();
            auto stopped = stop;
            auto took_off = landed.wait_for([](bool v) { return v; });
            auto told_to_stop = stopped.wait_for([](bool v) { return v; });
            auto timer = velkaron_platform::timer::sleep_until(deadline);
            const auto woke = co_await (std::move(took_off) || std::move(told_to_stop) || std::move(timer));
            if (woke.index() != 0) co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
            // What the leader's own stop or limit ended is tried again by a
            // follower with time left: another dial leads, or this one.
            const bool own_end = flight->given_up ||
                                 (!flight->outcome && flight->outcome.error().kind == LinkError::Kind::Timeout &&
                                  flight->deadline < deadline);
            if (!own_end) co_return flight->outcome;
            // No handshake sets out that would be cut short at once.
            if (Clock::now() >= deadline || stop.get()) co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
        }
    }
    std::vector<SessionRef> sessions() override {
        std::vector<SessionRef> out;
        for (auto& s : endpoint_.sessions()) out.push_back(link_session(std::move(s)));
        return out;
    }
    void recheck_peers() override { endpoint_.recheck_peers(); }
    asio::awaitable<SessionRef> settled(const Key32& peer) override {
        const auto table = table_;
        auto landings = table->landings.subscribe();
        for (;;) {
            {
                std::lock_guard g(table->mutex);
                if (!table->in_air.contains(peer)) {
                    const auto now = Clock::now();
                    for (const auto& [route, landed] : table->landed) {
                        if (std::get<0>(route) == peer && now - landed.at < just_landed && !landed.session->is_closed())
                            co_return landed.session;
                    }
                    co_return nullptr;
                }
            }
            if (!co_await landings.changed()) co_return nullptr;
        }
    }

  private:
    static constexpr auto just_landed = std::chrono::seconds(1);

    // The leader's dial: its stop and limit are its own, and it lands the
    // flight however it ends.
    asio::awaitable<Outcome> lead(std::shared_ptr<Table> table, std::shared_ptr<Flight> flight, Route route,
                                  SocketAddr addr, CarrierKind carrier, const HybridPublicKey& key,
                                  Clock::time_point deadline, velkaron_platform::watch::Receiver<bool> stop) {
        Landing landing(std::move(table), flight, std::move(route));
        auto own_stop = stop;
        auto target = velkaron_link::endpoint::Target::make(addr, carrier, key).unless(std::move(stop));
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        target.limit = std::chrono::duration_cast<velkaron_link::Duration>(left);
        auto got = co_await endpoint_.connect(std::move(target));
        Outcome outcome = std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
        if (got) {
            outcome = link_session(std::move(*got));
        } else {
            outcome = std::unexpected(got.error());
        }
        landing.land(outcome, !outcome && own_stop.get());
        co_return outcome;
    }

    velkaron_link::endpoint::Endpoint endpoint_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace

std::shared_ptr<Dialer> endpoint_dialer(velkaron_link::endpoint::Endpoint endpoint) {
    return std::make_shared<EndpointDialer>(std::move(endpoint));
}

}  // namespace velkarond::daemon
