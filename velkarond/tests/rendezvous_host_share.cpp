// One session per host device, on 127.0.0.1 with a bare link endpoint for
// host that admits two tokens and counts the sessions it takes in: a look
// and the mailbox's visits share the session the first of them opened, the
// last to let go closes it, and a visit under another token neither shares
// it nor cuts it with a second one.

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/derive.hpp"
#include "link/endpoint.hpp"
#include "space/grant.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/rendezvous/host_session.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace rendezvous_host_share_test {

using namespace own_devices;
namespace mb = velkarond::mailbox;
namespace rv = velkarond::rendezvous;
using velkaron_space::relationship::Reach;
using velkarond::daemon::Token16;

struct NoDirectory final : velkaron_link::directory::PeerDirectory {
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32&) const override {
        return std::nullopt;
    }
    bool verify_device(const Key32&, const Key32&, const Key32&) const override { return false; }
};

class RendezvousHostShare : public ::testing::Test {
  protected:
    void SetUp() override {
        nat_pair::make_identity({&a});
        ASSERT_TRUE(a.start());
        first.fill(0x31);
        second.fill(0x32);
        keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<NoDirectory>());
        const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
        auto bound = host_runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, loopback, std::nullopt));
        ASSERT_TRUE(bound);
        host.emplace(std::move(*bound));
        for (const auto& token : {first, second}) {
            velkaron_link::endpoint::SecretEntry entry(
                velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, token).bytes());
            entry.uses.reset();
            host->add_secret(std::move(entry));
        }
        (void)host_runtime.handle().spawn([this]() -> asio::awaitable<void> {
            while (auto session = co_await host->accept()) {
                ++taken;
                held.push_back(*session);
            }
        });
        addr = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(host->udp_addr()->port));
    }
    void TearDown() override {
        if (host) host->close();
        a.stop();
        host_runtime.shutdown(std::chrono::milliseconds(2000));
    }

    Reach entry(const Token16& token) const {
        Reach r;
        r.host = keys->public_key().x25519();
        r.token = token;
        r.endpoints.push_back(velkaron_space::grant::Endpoint::parse(velkarond::socket_addr_text(addr))->record());
        return r;
    }
    std::expected<rv::HostVisit, velkarond::Error> look(const Token16& token) {
        return a.hub()->runtime.block_on(rv::host_session(*a.hub(), entry(token), addr, false));
    }
    std::optional<rv::HostVisit> visit(const Token16& token, bool any_token = false) {
        return a.hub()->runtime.block_on(mb::at_host(addr, *a.hub(), entry(token), any_token));
    }
    // Whether the host took in `n` sessions in all, the last of them `s`.
    // The host takes a session in once it hears from the device after the
    // handshake; `s` is pinged now and then so that a lost packet on a
    // loaded machine cannot leave it unheard.
    template <class S>
    bool host_took(int n, const S& s) {
        int asked = 0;
        return until([&] {
            if (taken.load() >= n) return true;
            if (asked++ % 100 == 0) s->check();
            return false;
        });
    }

    Device a{"share-a"};
    velkaron_platform::runtime::Runtime host_runtime{2, "share-host"};
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::optional<velkaron_link::endpoint::Endpoint> host;
    std::vector<velkaron_link::session::Session> held;
    std::atomic<int> taken{0};
    Token16 first{}, second{};
    velkarond::SocketAddr addr;
};

TEST_F(RendezvousHostShare, VisitsShareTheSessionALookOpenedAndTheLastClosesIt) {
    auto looking = look(first);
    ASSERT_TRUE(looking) << looking.error().message();
    ASSERT_TRUE(looking->opened());
    const auto session = looking->session();
    ASSERT_TRUE(host_took(1, session));

    // A pull under the same token and a deposit under any share it.
    auto pull = visit(first);
    ASSERT_TRUE(pull) << "a pull that finds the look's session shares it";
    EXPECT_EQ(pull->session(), session);
    EXPECT_FALSE(pull->opened());
    auto deposit = visit(second, true);
    ASSERT_TRUE(deposit);
    EXPECT_EQ(deposit->session(), session);
    // A pull under another token would be refused on it, and a second
    // session would cut the first: it passes the host by.
    EXPECT_FALSE(visit(second));

    pull->end("fetched");
    EXPECT_FALSE(session->is_closed()) << "the look still uses it";
    looking->end("done");
    EXPECT_FALSE(session->is_closed()) << "the deposit still uses it";
    deposit->end("delivered");
    EXPECT_TRUE(session->is_closed()) << "the last to let go closed it";
    EXPECT_EQ(taken.load(), 1) << "one session for all of them";

    // With nothing open, a pull under the other token opens its own, and a
    // look under the first token waits for it to end, then opens one.
    auto other = visit(second);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->opened());
    ASSERT_TRUE(host_took(2, other->session()));
    auto waiting = a.hub()->runtime.spawn(rv::host_session(*a.hub(), entry(first), addr, false));
    const auto other_session = other->session();
    other->end("fetched");
    auto after = a.hub()->runtime.block_on(waiting.join());
    ASSERT_TRUE(after);
    ASSERT_TRUE(*after) << (*after).error().message();
    EXPECT_TRUE((*after)->opened());
    ASSERT_TRUE(other_session->close_reason());
    EXPECT_EQ(other_session->close_reason()->text(), "closed locally: fetched") << "ended, not cut by the look's";
    EXPECT_TRUE(host_took(3, (*after)->session()));
    EXPECT_EQ(taken.load(), 3);
}

TEST_F(RendezvousHostShare, AKeptRelaySessionOutlivesTheVisitsThatShareIt) {
    auto looking = look(first);
    ASSERT_TRUE(looking) << looking.error().message();
    const auto session = looking->session();
    const Key32 person{7};
    rv::state::keep_host_session(*a.hub(), keys->public_key().x25519(), std::move(*looking), person);
    auto pull = visit(first);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->session(), session);
    pull->end("fetched");
    EXPECT_FALSE(session->is_closed()) << "the relay still needs it";
    // Its relay shows through it, beside the hub's own sessions.
    const auto shared = rv::shared_hosts(*a.hub()->rendezvous);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].second, session);
    rv::state::drop_host_session(*a.hub(), keys->public_key().x25519(), "no longer relaying");
    ASSERT_TRUE(session->is_closed());
    ASSERT_TRUE(session->close_reason());
    EXPECT_EQ(session->close_reason()->text(), "closed locally: no longer relaying");
}

}  // namespace rendezvous_host_share_test
