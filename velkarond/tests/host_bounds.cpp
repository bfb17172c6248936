// The bounds a host puts on restoring devices: at most 16 strangers wait
// unproven at once, each closed once its time to prove ran out; and one
// restore at a time on the restoring device.

#include <thread>

#include "crypto/hybrid.hpp"
#include "link/endpoint.hpp"
#include "velkarond/host/bounds.hpp"
#include "velkarond/peers/directory.hpp"
#include "velkarond/tests/host_devices.hpp"

namespace {

using namespace host_test;
using velkarond::daemon::PeerKind;

// The time to prove shrunk for one test, and given back.
class ShortProofs {
  public:
    explicit ShortProofs(std::chrono::milliseconds wait)
        : before_(velkarond::host::unproven_bounds().wait_ms.exchange(wait.count())) {}
    ~ShortProofs() { velkarond::host::unproven_bounds().wait_ms.store(before_); }

  private:
    std::chrono::milliseconds::rep before_;
};

class HostBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        words = h.make_identity("Desk");
        h.start("Desk");
        table::HostArgs args;
        args.addresses = std::vector<std::string>{h.address()};
        auto hosted = h.ask<table::HostReply>(args, "host");
        ASSERT_TRUE(hosted) << hosted.error();
    }
    std::size_t unproven_at_h() {
        std::size_t n = 0;
        for (const auto& [key, kind] : h.hub()->sessions->open_sessions())
            if (std::holds_alternative<velkarond::daemon::peer::Restoring>(kind)) ++n;
        return n;
    }

    HostDevice h{"host-h"};
    std::string words;
};

// 40 strangers that prove nothing: 16 wait, the others are closed at once,
// and every one is gone once its time to prove ran out.
TEST_F(HostBounds, IdleStrangers) {
    ShortProofs shorter(3000ms);
    velkaron_platform::runtime::Runtime strangers_runtime(2, "strangers");
    std::vector<velkaron_link::endpoint::Endpoint> endpoints;
    std::vector<velkaron_link::session::Session> sessions;
    std::size_t refused_at_once = 0;
    const auto at = *h.hub()->endpoint.udp_addr();
    for (int i = 0; i < 40; ++i) {
        auto keys = std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<velkarond::directory::Directory>());
        auto bound = strangers_runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(
            config, velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0), std::nullopt));
        ASSERT_TRUE(bound);
        velkaron_link::endpoint::Target target;
        target.addr = at;
        target.peer_static = h.host_key();
        target.restore = true;
        target.limit = 5s;
        auto s = strangers_runtime.handle().block_on(bound->connect(std::move(target)));
        endpoints.push_back(std::move(*bound));
        if (s) {
            sessions.push_back(std::move(*s));
        } else {
            // Closed by H before the connect returned.
            ASSERT_EQ(s.error().kind, velkaron_link::LinkError::Kind::Closed) << s.error().display();
            EXPECT_NE(s.error().display().find("did not prove anything"), std::string::npos) << s.error().display();
            ++refused_at_once;
        }
        EXPECT_LE(unproven_at_h(), 16u);
    }
    std::size_t most = 0;
    const auto closed_count = [&] {
        most = std::max(most, unproven_at_h());
        return refused_at_once + std::ranges::count_if(sessions, [](const auto& s) { return s.is_closed(); });
    };
    // The 24 past the bound go at once; the 16 once their time is up.
    EXPECT_TRUE(within(20s, [&] { return closed_count() == 40; }));
    EXPECT_GE(sessions.size(), 16u);
    EXPECT_LE(most, 16u);
    for (const auto& s : sessions) {
        const auto reason = s.close_reason();
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->detail.find("did not prove anything"), std::string::npos) << reason->text();
    }
    EXPECT_TRUE(within(10s, [&] { return unproven_at_h() == 0; }));
    for (auto& e : endpoints) e.close();
    strangers_runtime.shutdown(2000ms);
}

// Two restores asked at once: one installs the identity, the other finds
// the device belongs to someone by then.
TEST_F(HostBounds, TwoRestoresAtOnce) {
    HostDevice n("host-n");
    n.start("New");
    const auto k = h.host_key();
    table::RestoreFromHostArgs args;
    args.words = velkaron_crypto::bip39::SecretText(std::string(words));
    args.at = h.address();
    args.key = Bytes(k.begin(), k.end());
    std::expected<table::RestoreFromHostReply, Replied> first = std::unexpected(Replied{});
    std::expected<table::RestoreFromHostReply, Replied> second = std::unexpected(Replied{});
    std::thread other([&] { second = n.ask<table::RestoreFromHostReply>(args, "restore-from-host"); });
    first = n.ask<table::RestoreFromHostReply>(args, "restore-from-host");
    other.join();
    ASSERT_NE(first.has_value(), second.has_value()) << (first ? second.error() : first.error());
    const auto& refused = first ? second.error() : first.error();
    EXPECT_EQ(refused.text, "this device already belongs to someone. Nothing was changed.");
    const auto identity = h.hub()->core()->identity->log.id();
    EXPECT_EQ(n.hub()->core()->identity->log.id(), identity);
    // H holds one entry adding N.
    std::size_t adding = 0;
    const auto device = n.hub()->keys->signing->public_key();
    EXPECT_TRUE(within(10s, [&] { return h.hub()->core()->identity->log.state()->power(device) > 0; }));
    for (const auto& [key, info] : h.hub()->core()->identity->log.state()->keys)
        if (key == device) ++adding;
    EXPECT_EQ(adding, 1u);
}

}  // namespace
