// Scripted peers against the limits that follow a peer's class past the
// first message, and the follow-up reconciliations that an ingest starts.

#include <atomic>

#include "crypto/derive.hpp"
#include "platform/timer.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

namespace sm = velkaron_sync::message;
using velkarond::net::Access;
using velkaron_link::session::Stream;

// A's session with B as a device it cannot place: a stranger.
class Unplaced final : public velkarond::daemon::PeerSession {
  public:
    explicit Unplaced(velkarond::daemon::SessionRef inner) : inner_(std::move(inner)) {}
    Key32 peer_key() const override { return inner_->peer_key(); }
    std::optional<Key32> link_fingerprint() const override { return std::nullopt; }
    bool incoming() const override { return inner_->incoming(); }
    velkarond::daemon::Admission admission() const override { return inner_->admission(); }
    velkarond::daemon::CarrierKind carrier() const override { return inner_->carrier(); }
    bool is_relayed() const override { return inner_->is_relayed(); }
    std::optional<velkarond::daemon::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
    std::optional<velkarond::daemon::PeerIdentity> peer_identity() const override { return std::nullopt; }
    bool is_closed() const override { return inner_->is_closed(); }
    std::optional<velkarond::daemon::CloseReason> close_reason() const override { return inner_->close_reason(); }
    void close(std::string text) override { inner_->close(std::move(text)); }
    void abandon() override { inner_->abandon(); }
    void check() override { inner_->check(); }
    const velkaron_link::session::Session* link() const override { return inner_->link(); }

  private:
    velkarond::daemon::SessionRef inner_;
};

class NetFaults : public TwoHubs {};

// B answers a want with one object of 300,000 bytes, more than one sealed
// entry and its framing: an own device's answer is taken, a stranger's is
// refused on its length before any of it is kept.
TEST_F(NetFaults, LaterMessagesAreHeldToThePeersLimit) {
    const Bytes big(300'000, 4);
    const Key32 id = velkaron_crypto::derive::hash(big);
    script = [big](Stream s) -> asio::awaitable<void> {
        auto m = co_await first_want(s, 1);
        if (!m) co_return;
        sm::Message answer{m->label, sm::Objects{{big}}};
        if (!co_await s.send_message(velkarond::net::to_value(answer))) co_return;
        s.finish();
        (void)co_await s.flush();
    };
    auto session = connect();
    ASSERT_TRUE(session);
    ASSERT_TRUE(velkarond::daemon::is<velkarond::daemon::peer::Own>(a->sessions->classify(*session)));
    auto own = runtime.handle().block_on(velkarond::net::fetch_raw(a, session, space, {id}, Access::full()));
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(*own, std::vector<Bytes>{big});

    auto stranger = std::make_shared<Unplaced>(session);
    ASSERT_TRUE(velkarond::daemon::is<velkarond::daemon::peer::Stranger>(a->sessions->classify(*stranger)));
    auto refused = runtime.handle().block_on(velkarond::net::fetch_raw(a, stranger, space, {id}, Access::full()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("message too large"), std::string::npos) << refused.error().message();
}

// B holds every exchange A opens for its identity log. Entries that wait
// for a missing parent, taken in again and again, keep one follow-up
// reconciliation of the log running, not one per ingest.
TEST_F(NetFaults, OneFollowUpPerSessionAndLabel) {
    std::atomic<int> turns{0};
    script = [this, &turns](Stream s) -> asio::awaitable<void> {
        auto first = co_await s.recv_message_max(1 << 20);
        if (!first || !*first) co_return;
        auto m = velkarond::net::from_value(**first);
        if (!m || !m->turn() || m->label != own_log()) {
            s.reset(1);
            co_return;
        }
        ++turns;
        co_await velkaron_platform::timer::sleep(60s);
    };
    auto keys = velkarond::keys::Keys::load_or_create(pa.device_key());
    ASSERT_TRUE(keys);
    auto& log = made_identity->log;
    const auto power = velkaron_identity::log::Power::Device;
    auto parent = log.add_key(keys->device.signing,
                              velkaron_identity::log::DeviceKeys::generate().request(log.id(), power),
                              &made_identity->identity_key);
    auto child = log.add_key(keys->device.signing,
                             velkaron_identity::log::DeviceKeys::generate().request(log.id(), power),
                             &made_identity->identity_key);
    ASSERT_TRUE(parent && child);
    const std::vector<Bytes> orphan{child->encode()};

    auto session = connect();
    ASSERT_TRUE(session);
    const Key32 label = own_log();
    // The catch-up's exchange of the log is held by B.
    ASSERT_TRUE(within(10s, [&] { return turns.load() == 1; }));
    for (int i = 0; i < 5; ++i) {
        auto took = runtime.handle().block_on(
            velkarond::net::ingest_from(a, session, label, orphan, Access::full(), true));
        ASSERT_TRUE(took) << took.error().message();
        ASSERT_TRUE(a->core()->is_waiting(label));
    }
    ASSERT_TRUE(within(10s, [&] { return turns.load() == 2; }));
    {
        std::lock_guard g(a->sync->follow_up_mutex);
        EXPECT_EQ(a->sync->following_up.size(), 1u);
    }
    // Give further follow-ups, had any started, the time to reach B.
    EXPECT_FALSE(within(500ms, [&] { return turns.load() > 2; }));
}

}  // namespace
