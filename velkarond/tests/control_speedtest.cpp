// speedtest between two running hubs of one person on loopback, the other
// side's phases 200 ms: the figures, the choice of the device, and another
// side that does not offer the test.
#include <gtest/gtest.h>

#include <cctype>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/control/speedtest_request.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

namespace control_speedtest_test {

using namespace own_devices;
using velkaron_identity::log::Power;
using velkaron_interface::typed::Reference;
using velkarond::daemon::PeerKind;
namespace peer = velkarond::daemon::peer;

class SpeedtestHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto ka = a.make_keys();
        const auto kb = b.make_keys();
        auto created = velkaron_identity::log::IdentityLog::create(ka);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->log.add_key(ka.signing, kb.request(created->log.id(), Power::Device), &created->identity_key));
        // A device that never runs, its key beginning with b's first digit.
        const char first = velkaron_encoding::text::hex(b.device())[0];
        for (;;) {
            auto d = velkaron_identity::log::DeviceKeys::generate();
            offline = d.signing.public_key();
            if (velkaron_encoding::text::hex(offline)[0] != first) continue;
            ASSERT_TRUE(created->log.add_key(ka.signing, d.request(created->log.id(), Power::Device),
                                             &created->identity_key));
            break;
        }
        const auto log = velkarond::core::log_bytes(created->log);
        a.write_identity(log);
        b.write_identity(log);
        auto started = a.start();
        ASSERT_TRUE(started) << started.error().message();
        started = b.start("127.0.0.1:0", [](velkarond::daemon::Daemon& hub) {
            hub.net->speedtest_phase = std::chrono::milliseconds(200);
            hub.net->speedtest_offered = true;
        });
        ASSERT_TRUE(started) << started.error().message();
        // One side dials, so no second session replaces the first meanwhile.
        a.hub()->config()->peers = {b.address()};
        ASSERT_TRUE(until([&] {
            return a.hub()->sessions->session_kind(b.link()) == PeerKind(peer::Own{b.device()}) &&
                   b.hub()->sessions->session_kind(a.link()) == PeerKind(peer::Own{a.device()});
        }));
    }
    std::expected<velkaron_interface::table::SpeedtestReply, velkarond::control::Failure> test(std::string ref) {
        return caller.handle().block_on(velkarond::control::speedtest(a.hub(), Reference::text(std::move(ref))));
    }

    Device a{"speed-a"};
    Device b{"speed-b"};
    Key32 offline{};
    velkaron_platform::runtime::Runtime caller{2, "speed-call"};
};

TEST_F(SpeedtestHubs, TheFiguresAreFilled) {
    std::string upper = velkaron_encoding::text::hex(b.device()).substr(0, 12);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto got = test(upper);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->device, velkaron_space::account::short_key(b.device()));
    EXPECT_EQ(got->ms, 200u);
    EXPECT_GT(got->received_bytes, 0u);
    EXPECT_EQ(got->received_bytes % 65536, 0u);
    EXPECT_GT(got->sent_bytes, 0u);
    EXPECT_GT(got->receive, 0u);
    EXPECT_GT(got->send, 0u);
    EXPECT_LE(got->rtt_min_us, got->rtt_median_us);
}

TEST_F(SpeedtestHubs, ChoosingTheDevice) {
    const std::string first(1, velkaron_encoding::text::hex(b.device())[0]);
    const std::string b_name = velkaron_space::account::short_key(b.device());
    const std::string d_name = velkaron_space::account::short_key(offline);
    struct Case {
        std::string ref;
        std::string failure;
    } cases[] = {
        {first, "several devices match \"" + first + "\"; use the key shown by `velkaron devices`"},
        {"nobody", "no device called \"nobody\"; see `velkaron devices`"},
        {velkaron_encoding::text::hex(a.device()), velkaron_space::account::short_key(a.device()) +
                                                       " is this device; name one of your others"},
        {d_name, d_name + " is offline"},
    };
    for (const auto& c : cases) {
        auto got = test(c.ref);
        ASSERT_FALSE(got) << c.ref;
        EXPECT_EQ(got.error().full(), c.failure) << c.ref;
    }
    auto missing = caller.handle().block_on(velkarond::control::speedtest(a.hub(), std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "missing argument device");
}

TEST_F(SpeedtestHubs, AnOlderOtherSide) {
    b.hub()->net->speedtest_offered = false;
    auto got = test(velkaron_space::account::short_key(b.device()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), velkaron_space::account::short_key(b.device()) +
                                      " runs an older version without speedtest");
}

}  // namespace control_speedtest_test

}  // namespace
