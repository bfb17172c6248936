// speedtest to another device of the person whose program runs an older
// version without the test: a velkarond process of its own, which resets
// the stream the test opens.
#include <gtest/gtest.h>

#include "space/account.hpp"
#include "velkarond/control/speedtest_request.hpp"
#include "velkarond/tests/own_devices.hpp"
#include "velkarond/tests/program_child.hpp"

namespace {

namespace control_speedtest_older_test {

using namespace own_devices;
using velkaron_interface::typed::Reference;
using velkarond::daemon::PeerKind;
namespace peer = velkarond::daemon::peer;

class SpeedtestOlderProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(program_child::program())) << program_child::program();
        make_one_identity(a, b);
        write_file(b.paths().config(), program_child::quiet_config);
        auto started = a.start();
        ASSERT_TRUE(started) << started.error().message();
        older.emplace(std::vector<std::string>{"--listen", "127.0.0.1:0", "--no-discovery"}, b.paths().data_dir,
                      logs.path(), "older", std::vector<std::string>{"VELKARON_TEST_NO_SPEEDTEST=1"});
        const std::string listening = "listening on 127.0.0.1:";
        ASSERT_TRUE(older->shows(listening)) << older->err();
        const auto err = older->err();
        const auto at = err.find(listening) + listening.size();
        const auto port = err.substr(at, err.find_first_not_of("0123456789", at) - at);
        ASSERT_FALSE(port.empty()) << err;
        a.hub()->config()->peers = {"127.0.0.1:" + port};
        ASSERT_TRUE(until([&] { return a.hub()->sessions->session_kind(b.link()) == PeerKind(peer::Own{b.device()}); },
                          30s))
            << older->err();
    }

    Device a{"older-a"};
    // Its keys and identity only: the program runs on its data directory.
    Device b{"older-b"};
    TempDir logs;
    std::optional<program_child::Child> older;
    velkaron_platform::runtime::Runtime caller{2, "older-call"};
};

TEST_F(SpeedtestOlderProgram, ResetsTheStream) {
    const auto name = velkaron_space::account::short_key(b.device());
    auto got = caller.handle().block_on(velkarond::control::speedtest(a.hub(), Reference::text(name)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), name + " runs an older version without speedtest");
}

}  // namespace control_speedtest_older_test

}  // namespace
