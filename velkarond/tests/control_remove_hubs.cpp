// Removing a device between running hubs of one person on loopback: A and
// B admins, C an ordinary device, all in session. A takes C out: C is told
// of both new identity entries before the request ends, then its session
// with A closes. The telling has 3 s in all: a device slower than that is
// let go untold, and the request ends anyway.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/control/device_removal.hpp"
#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

namespace remove_hubs_test {

using namespace own_devices;
using velkaron_identity::log::Power;
using velkarond::daemon::PeerKind;
namespace peer = velkarond::daemon::peer;

class RemoveDeviceHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto ka = a.make_keys();
        const auto kb = b.make_keys();
        const auto kc = c.make_keys();
        auto created = velkaron_identity::log::IdentityLog::create(ka);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->log.add_key(ka.signing, kb.request(created->log.id(), Power::Admin), &created->identity_key));
        ASSERT_TRUE(created->log.add_key(ka.signing, kc.request(created->log.id(), Power::Device), &created->identity_key));
        const auto log = velkarond::core::log_bytes(created->log);
        for (auto* d : {&a, &b, &c}) {
            d->write_identity(log);
            auto started = d->start();
            ASSERT_TRUE(started) << started.error().message();
        }
        // Each pair is dialled from one side, so no second session replaces
        // the first meanwhile.
        a.hub()->config()->peers = {b.address(), c.address()};
        b.hub()->config()->peers = {c.address()};
        ASSERT_TRUE(until([&] { return own_session(a, b) && own_session(a, c) && own_session(c, a); }));
    }

    static bool own_session(const Device& from, const Device& to) {
        return from.hub()->sessions->session_kind(to.link()) == PeerKind(peer::Own{to.device()});
    }
    std::expected<velkaron_interface::table::RemoveDeviceReply, velkarond::control::Failure> remove(const Device& d,
                                                                                                 bool lost) {
        auto who = velkaron_interface::typed::Reference::text(velkaron_encoding::text::hex(d.device()));
        return caller.handle().block_on(velkarond::control::remove_device(a.hub(), std::move(who), lost, std::nullopt));
    }
    // Whether the device's identity log holds both of A's last two entries.
    static bool holds_both(const Device& d, const std::vector<Key32>& ids) {
        auto core = d.hub()->core();
        for (const auto& id : ids)
            if (!core->identity || !core->identity->log.get(id)) return false;
        return true;
    }
    std::vector<Key32> last_two(const Device& d) {
        auto core = d.hub()->core();
        std::vector<Key32> ids;
        for (const auto& e : core->identity->log.entries()) ids.push_back(e.id());
        return {ids.end() - 2, ids.end()};
    }

    // The lines that tell how the telling went, which the request logs at
    // debug level only.
    static std::string told_lines(const velkarond_test::LogCapture& log) {
        std::string all;
        for (const auto& line : log.containing("of its removal")) all += line + "\n";
        return all;
    }

    Device a{"remove-a"};
    Device b{"remove-b"};
    Device c{"remove-c"};
    velkaron_platform::runtime::Runtime caller{2, "remove-call"};
};

TEST_F(RemoveDeviceHubs, TheRemovedDeviceIsToldThenLetGo) {
    velkarond_test::LogCapture told({"velkarond::control"}, spdlog::level::debug, 64, true);
    const auto began = std::chrono::steady_clock::now();
    auto removed = remove(c, false);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_EQ(removed->name, velkaron_space::account::short_key(c.device()));
    EXPECT_EQ(removed->dropped, 0u);
    EXPECT_LT(took, 10s);
    const auto ids = last_two(a);
    EXPECT_TRUE(a.hub()->core()->identity->log.state()->is_removed(c.device()));
    // Told before the request ended: each entry waited for C to hold it,
    // unless C took longer than the telling's limit, as a loaded machine
    // may; the request then goes on without it, and says so.
    EXPECT_TRUE(told.containing("of its removal:").empty()) << told_lines(told);
    if (told.containing("of its removal took too long").empty() && told.containing("is not told").empty())
        EXPECT_TRUE(holds_both(c, ids)) << "C was not told of its removal\n" << told_lines(told);
    EXPECT_TRUE(until([&] { return holds_both(b, ids); })) << "B did not hear of the removal";
    EXPECT_TRUE(until([&] { return !a.hub()->sessions->is_online(c.link()); })) << "C is still in session with A";
}

// C's core held by another all along, as by a long ingest on a loaded
// machine: the telling gives up after its limit, and the request ends with
// C still unable to take anything in. A lost device is not synced with
// first, so the telling is the only wait on C.
TEST_F(RemoveDeviceHubs, ADeviceTooSlowToBeToldDoesNotHoldTheRequest) {
    velkarond_test::LogCapture told({"velkarond::control"}, spdlog::level::debug, 64, true);
    std::mutex m;
    std::condition_variable changed;
    bool held = false;
    bool returned = false;
    bool let_go_first = false;
    std::thread holder([&] {
        auto core = c.hub()->core();
        std::unique_lock g(m);
        held = true;
        changed.notify_all();
        // Let go only once the request returned, or long after it should.
        if (!changed.wait_for(g, 60s, [&] { return returned; })) let_go_first = true;
    });
    {
        std::unique_lock g(m);
        changed.wait(g, [&] { return held; });
    }
    auto removed = remove(c, true);
    {
        std::lock_guard g(m);
        returned = true;
        changed.notify_all();
    }
    holder.join();
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_FALSE(let_go_first) << "the request waited for C";
    // Or not told at all, or told over a session that was being replaced
    // as the request came and ended meanwhile: one outcome, and the request
    // went on without C whichever it was.
    EXPECT_EQ(told.containing("of its removal").size(), 1u) << told_lines(told);
    EXPECT_TRUE(a.hub()->core()->identity->log.state()->is_removed(c.device()));
    EXPECT_TRUE(until([&] { return !a.hub()->sessions->is_online(c.link()); })) << "C is still in session with A";
}

TEST_F(RemoveDeviceHubs, ALostDeviceIsTakenOutWithoutSyncing) {
    auto removed = remove(c, true);
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_EQ(removed->dropped, 0u);
    EXPECT_TRUE(a.hub()->core()->identity->log.state()->is_removed(c.device()));
    EXPECT_TRUE(until([&] { return !a.hub()->sessions->is_online(c.link()); }));
}

}  // namespace remove_hubs_test

}  // namespace
