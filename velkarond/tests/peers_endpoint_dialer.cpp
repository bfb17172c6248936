// The dialler's shared dials over a real endpoint, to a UDP socket on
// loopback that takes every initiation and answers none: a leader whose
// dial goes in the middle still lands its flight, and each follower gives
// up by its own stop and limit, and dials again itself where its leader
// was stopped.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "crypto/hybrid.hpp"
#include "link/endpoint.hpp"
#include "platform/runtime.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/sessions.hpp"

namespace peers_endpoint_dialer_test {

using namespace std::chrono_literals;
using velkaron_link::LinkError;
using velkaron_link::carrier::CarrierKind;
using velkaron_platform::watch::Receiver;
using velkaron_platform::watch::Sender;
using Outcome = std::expected<velkarond::daemon::SessionRef, LinkError>;

struct NoDirectory final : velkaron_link::directory::PeerDirectory {
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const velkarond::daemon::Key32&) const override {
        return std::nullopt;
    }
    bool verify_device(const velkarond::daemon::Key32&, const velkarond::daemon::Key32&,
                       const velkarond::daemon::Key32&) const override {
        return false;
    }
};

// A UDP socket on loopback that counts what reaches it and answers nothing.
class Silent {
  public:
    Silent() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
        socklen_t length = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) port_ = ntohs(addr.sin_port);
    }
    ~Silent() {
        if (fd_ >= 0) ::close(fd_);
    }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;

    // The datagrams that came since the last call.
    int drain() {
        int n = 0;
        char buffer[2048];
        while (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++n;
        return n;
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool until(const std::function<bool()>& holds, std::chrono::milliseconds within = 10s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class PeersEndpointDialer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(silent.port(), 0);
        auto keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<NoDirectory>());
        const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
        auto bound = runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, loopback, std::nullopt));
        ASSERT_TRUE(bound);
        endpoint.emplace(std::move(*bound));
        dialer = velkarond::daemon::endpoint_dialer(*endpoint);
        at = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(silent.port()));
    }
    void TearDown() override {
        if (endpoint) endpoint->close();
        runtime.shutdown(2000ms);
    }

    velkaron_platform::runtime::Task<Outcome> dial(std::chrono::milliseconds limit, Receiver<bool> stop) {
        return runtime.handle().spawn([this, limit, stop = std::move(stop)]() mutable {
            return dialer->connect(at, CarrierKind::Udp, peer.public_key(), limit, std::move(stop));
        });
    }
    // An initiation reaches the peer, one that set out after the last drain
    // or was sent again since.
    bool heard() {
        return until([&] { return silent.drain() > 0; });
    }
    // The dial ended by a timeout, its own.
    bool timed_out(velkaron_platform::runtime::Task<Outcome>& task) {
        if (!until([&] { return task.is_finished(); })) return false;
        auto got = runtime.handle().block_on(task.join());
        return got && !*got && got->error().kind == LinkError::Kind::Timeout;
    }

    velkaron_platform::runtime::Runtime runtime{2, "dialer-test"};
    Silent silent;
    velkaron_crypto::hybrid::HybridKeyPair peer = velkaron_crypto::hybrid::HybridKeyPair::generate();
    std::optional<velkaron_link::endpoint::Endpoint> endpoint;
    std::shared_ptr<velkarond::daemon::Dialer> dialer;
    velkarond::SocketAddr at;
    Sender<bool> never{false};
};

TEST_F(PeersEndpointDialer, ALeaderCancelledInTheAirStillLandsItsFlight) {
    auto leader = dial(30s, never.subscribe());
    ASSERT_TRUE(heard()) << "the leader's initiation";
    auto follower = dial(30s, never.subscribe());
    leader.abort();
    auto ended = runtime.handle().block_on(leader.join());
    ASSERT_FALSE(ended) << "the leader's task was cancelled";
    silent.drain();
    EXPECT_TRUE(heard()) << "the follower dials itself once its leader is gone";
    EXPECT_FALSE(follower.is_finished());
    follower.abort();
    (void)runtime.handle().block_on(follower.join());

    // Nothing is in the air any more: a dial of another kind is told so.
    auto settled = runtime.handle().spawn([this] { return dialer->settled(peer.public_key().x25519()); });
    EXPECT_TRUE(until([&] { return settled.is_finished(); })) << "settled returns";
    if (settled.is_finished()) {
        auto got = runtime.handle().block_on(settled.join());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, nullptr);
    }
    settled.abort();
    // A later dial sets out itself and ends by its own limit.
    auto later = dial(300ms, never.subscribe());
    EXPECT_TRUE(timed_out(later));
    later.abort();
}

TEST_F(PeersEndpointDialer, AFollowerGivesUpByItsOwnStopAndLimitAndDialsAgainWhereItsLeaderWasStopped) {
    Sender<bool> leader_stop(false);
    auto leader = dial(30s, leader_stop.subscribe());
    ASSERT_TRUE(heard()) << "the leader's initiation";
    // Joins now, long before its leader is stopped below.
    auto patient = dial(30s, never.subscribe());

    // A shorter limit of its own ends a follower, its leader still in the air.
    auto hasty = dial(300ms, never.subscribe());
    EXPECT_TRUE(timed_out(hasty));
    hasty.abort();
    // So does its own stop.
    Sender<bool> own_stop(false);
    auto stopped = dial(30s, own_stop.subscribe());
    own_stop.send(true);
    EXPECT_TRUE(timed_out(stopped));
    stopped.abort();
    EXPECT_FALSE(leader.is_finished());

    // The leader is stopped, as when another address won: a follower from
    // another connect, not stopped, takes no part of that and dials itself.
    leader_stop.send(true);
    auto led = runtime.handle().block_on(leader.join());
    ASSERT_TRUE(led);
    EXPECT_FALSE(*led);
    silent.drain();
    EXPECT_TRUE(heard()) << "the follower dials itself";
    EXPECT_FALSE(patient.is_finished()) << "and waits for its own answer";
    patient.abort();
    (void)runtime.handle().block_on(patient.join());
}

}  // namespace peers_endpoint_dialer_test
