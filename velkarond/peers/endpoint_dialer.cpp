// The dialler's way to the link endpoint. The link keeps one session a
// peer, so two handshakes with one peer at once leave one session and cut
// the other, with whatever ran on it: a dial that sets out while another
// to the same peer, address and carrier is under way waits for it and
// takes the session it made, or its failure, and so does one that sets
// out just after it landed (a handshake on a LAN takes under a
// millisecond, less than the openers of a device that starts are apart).

#include <map>
#include <tuple>

#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

class EndpointDialer final : public Dialer {
  public:
    explicit EndpointDialer(velkaron_link::endpoint::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    bool has_udp() const override { return endpoint_.udp_addr().has_value(); }
    std::optional<SocketAddr> listening() const override {
        return endpoint_.udp_addr() ? endpoint_.udp_addr() : endpoint_.tcp_addr();
    }
    asio::awaitable<std::expected<SessionRef, LinkError>> connect(
        SocketAddr addr, CarrierKind carrier, const HybridPublicKey& key,
        std::optional<PeerClock::Duration> limit,
        velkaron_platform::watch::Receiver<bool> stop) override {
        const Key32 peer = key.x25519();
        const Route route{peer, socket_addr_text(addr), carrier};
        std::shared_ptr<Flight> flight;
        bool leads = false;
        {
            std::lock_guard g(mutex_);
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(landed_, [&](const auto& e) { return now - e.second.at >= just_landed; });
            if (const auto it = landed_.find(route); it != landed_.end() && !it->second.session->is_closed())
                co_return it->second.session;
            auto& f = flights_[route];
            if (!f) {
                f = std::make_shared<Flight>();
                leads = true;
                ++in_air_[peer];
            }
            flight = f;
        }
        if (!leads) {
            auto landed = flight->landed.subscribe();
            (void)co_await landed.wait_for([](bool v) { return v; });
            co_return flight->outcome;
        }
        auto target = velkaron_link::endpoint::Target::make(addr, carrier, key).unless(std::move(stop));
        if (limit) {
            target.limit = std::chrono::duration_cast<velkaron_link::Duration>(*limit);
        }
        auto got = co_await endpoint_.connect(std::move(target));
        std::expected<SessionRef, LinkError> outcome = std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
        if (got) {
            outcome = link_session(std::move(*got));
        } else {
            outcome = std::unexpected(got.error());
        }
        std::uint64_t landings = 0;
        {
            std::lock_guard g(mutex_);
            flight->outcome = outcome;
            if (outcome) landed_.insert_or_assign(route, Landed{*outcome, std::chrono::steady_clock::now()});
            flights_.erase(route);
            if (--in_air_[peer] == 0) in_air_.erase(peer);
            landings = ++landings_count_;
        }
        flight->landed.send(true);
        landings_.send(landings);
        co_return outcome;
    }
    std::vector<SessionRef> sessions() override {
        std::vector<SessionRef> out;
        for (auto& s : endpoint_.sessions()) out.push_back(link_session(std::move(s)));
        return out;
    }
    void recheck_peers() override { endpoint_.recheck_peers(); }
    asio::awaitable<SessionRef> settled(const Key32& peer) override {
        auto landings = landings_.subscribe();
        for (;;) {
            {
                std::lock_guard g(mutex_);
                if (!in_air_.contains(peer)) {
                    const auto now = std::chrono::steady_clock::now();
                    for (const auto& [route, landed] : landed_) {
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
    // One dial under way, and what it came to once it landed.
    struct Flight {
        velkaron_platform::watch::Sender<bool> landed{false};
        std::expected<SessionRef, LinkError> outcome = std::unexpected(LinkError::of(LinkError::Kind::NoCarrier));
    };
    using Route = std::tuple<Key32, std::string, CarrierKind>;
    // A session a dial made, and when.
    struct Landed {
        SessionRef session;
        std::chrono::steady_clock::time_point at;
    };
    static constexpr auto just_landed = std::chrono::seconds(1);

    velkaron_link::endpoint::Endpoint endpoint_;
    std::mutex mutex_;
    std::map<Route, std::shared_ptr<Flight>> flights_;
    std::map<Route, Landed> landed_;
    // Dials under way by peer, and a count of those that landed.
    std::map<Key32, std::size_t> in_air_;
    std::uint64_t landings_count_ = 0;
    velkaron_platform::watch::Sender<std::uint64_t> landings_{0};
};

}  // namespace

std::shared_ptr<Dialer> endpoint_dialer(velkaron_link::endpoint::Endpoint endpoint) {
    return std::make_shared<EndpointDialer>(std::move(endpoint));
}

}  // namespace velkarond::daemon
