// The dialler's way to the link endpoint.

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
        auto target = velkaron_link::endpoint::Target::make(addr, carrier, key).unless(std::move(stop));
        if (limit) {
            target.limit = std::chrono::duration_cast<velkaron_link::Duration>(*limit);
        }
        auto got = co_await endpoint_.connect(std::move(target));
        if (!got) co_return std::unexpected(got.error());
        co_return link_session(std::move(*got));
    }
    std::vector<SessionRef> sessions() override {
        std::vector<SessionRef> out;
        for (auto& s : endpoint_.sessions()) out.push_back(link_session(std::move(s)));
        return out;
    }
    void recheck_peers() override { endpoint_.recheck_peers(); }

  private:
    velkaron_link::endpoint::Endpoint endpoint_;
};

}  // namespace

std::shared_ptr<Dialer> endpoint_dialer(velkaron_link::endpoint::Endpoint endpoint) {
    return std::make_shared<EndpointDialer>(std::move(endpoint));
}

}  // namespace velkarond::daemon
