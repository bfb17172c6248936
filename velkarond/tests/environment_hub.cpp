// The network environment on a hub: the asking switch, the network and
// router records, the keeper's not-asked states and the outside pass's lock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include "interface/typed/message.hpp"
#include "platform/timer.hpp"
#include "velkarond/control/environment_requests.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

using velkarond::daemon::Daemon;
using namespace std::chrono_literals;

// Each test gets a started hub of its own in a temporary directory. What the hub would read from
// environment variables comes from the vars map instead, so a test can swap the router while the
// hub's tasks run.
class EnvironmentHub : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        // Never the machine's own router: a fixed one, and no gateway.
        set("VELKARON_TEST_ROUTER_MAC", "02:00:00:00:00:01");
        set("VELKARON_TEST_GATEWAY", "none");
        set("VELKARON_TEST_UPNP", "http://127.0.0.1:9/none");
        velkarond::Env env;
        // The lambda holds its own share of the map, so a hub task that still looks up a variable
        // late in the teardown finds it alive.
        env.var = [vars = vars](const std::string& name) -> std::optional<std::string> {
            std::lock_guard l(vars->mutex);
            const auto it = vars->values.find(name);
            // A name the test did not set counts as unset, whatever the process's real environment
            // holds.
            if (it == vars->values.end()) return std::nullopt;
            return it->second;
        };
        hub->environment.surroundings.env = std::move(env);
    }
    // The variables the hub sees; changed while its tasks read them.
    struct Vars {
        std::mutex mutex;
        std::map<std::string, std::string> values;
    };
    // Takes effect at the hub's next lookup; nothing is told of the change.
    void set(const std::string& name, const std::string& value) {
        std::lock_guard l(vars->mutex);
        vars->values[name] = value;
    }
    std::shared_ptr<Vars> vars = std::make_shared<Vars>();
    void TearDown() override {
        // The hub is null when the start in SetUp failed, as gtest runs TearDown even then.
        if (hub) {
            // The hub is told to stop while the runtime still runs, so its tasks can end by
            // themselves; the shutdown after it is given three seconds for the rest.
            hub->stop();
            hub->endpoint.close();
        }
        hub.reset();
        runtime.shutdown(3000ms);
    }

    // Asks every 10 ms until the limit, then once more, so that a condition met during the last
    // sleep still counts. The condition runs on the test's thread and may be called many times, so
    // it must be repeatable and take the locks it needs.
    template <class F>
    bool eventually(F&& f, std::chrono::milliseconds limit = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return f();
    }

    // The order matters: paths is built from dir, and members are destroyed in reverse, so the
    // directory outlives the paths, the runtime and the hub.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "environment-hub"};
    std::shared_ptr<Daemon> hub;
};

// A refused save changes nothing: the setting in memory goes back too.
TEST_F(EnvironmentHub, FailedSaveLeavesTheSwitch) {
    // A folder at the file's path makes the save fail for any user; taking away write permission
    // would not stop root.
    std::filesystem::remove(paths.config());
    std::filesystem::create_directories(paths.config());  // a folder: the save fails
    // The second argument is the new state, the third limits it to this device, so no account
    // space is needed and only the save can fail.
    const auto r = velkarond::networks::set_routers(*hub, true, true);
    EXPECT_FALSE(r);
    EXPECT_FALSE(hub->config()->port_mapping);
    std::filesystem::remove(paths.config());
    // The same call passes once the folder is gone, so the failed try left nothing that blocks a
    // later one.
    ASSERT_TRUE(velkarond::networks::set_routers(*hub, true, true));
    EXPECT_TRUE(hub->config()->port_mapping);
    // The file is read back, as the setting in memory alone would not show that it was saved.
    EXPECT_NE(read_file(paths.config()).find("port_mapping = true"), std::string::npos);
}

// A fresh hub has no account space: what concerns this device alone works, and what has to be
// written for all devices is refused with a reason.
TEST_F(EnvironmentHub, SwitchAndRecordsWithoutAnAccount) {
    using velkarond::networks::routers_on;
    EXPECT_FALSE(routers_on(*hub));
    hub->config()->port_mapping = true;
    EXPECT_TRUE(routers_on(*hub));  // no account space: the local setting decides
    const auto everywhere = velkarond::networks::set_routers(*hub, true, false);
    ASSERT_FALSE(everywhere);
    EXPECT_EQ(everywhere.error().message(), "the account space is not here yet");

    // The router is known but nobody has said whose network this is, so the hub reports that the
    // question should be asked.
    const auto n = velkarond::networks::network(*hub);
    EXPECT_TRUE(n.known);
    EXPECT_EQ(n.router, "02:00:00:00:00:01");
    EXPECT_EQ(n.answered, false);
    EXPECT_TRUE(n.ask);
    EXPECT_TRUE(n.routers);
    const auto marked = velkarond::networks::mark(*hub, true, std::string("  home "));
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().message(), "the account space is not here yet");

    set("VELKARON_TEST_ROUTER_MAC", "02:00:00:00:00");
    // Five groups make no hardware address, so the hub sees no router and does not turn to the
    // machine's real one.
    const auto none = velkarond::networks::network(*hub);
    EXPECT_FALSE(none.known);
    EXPECT_FALSE(none.answered);
    EXPECT_FALSE(none.router);
    // Both the router and the account space are missing now, and the message names the router:
    // that check comes first.
    EXPECT_EQ(velkarond::networks::mark(*hub, true, std::nullopt).error().message(),
              "this device cannot tell which network it is on: it sees no router");
}

// Follows one keeper through its states: on but not asking, with no router in sight, switched off,
// and stopped. The order counts, as each step starts from the state the last one left.
TEST_F(EnvironmentHub, KeeperNotAskedAndSecondStart) {
    hub->config()->port_mapping = true;
    auto first = runtime.handle().spawn(velkarond::portmap::keep(hub));
    // The keeper writes this record from the runtime's threads, so it is read under the mapping
    // mutex.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(hub->environment.mapping_mutex);
        return hub->environment.mapping.failure ==
               std::optional<std::string>("not asked: this is not a network you said is yours");
    }));
    // A second start ends at once.
    auto second = runtime.handle().spawn(velkarond::portmap::keep(hub));
    ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
    // The second keeper has to give way without ending the first.
    EXPECT_FALSE(first.is_finished());

    auto r = velkarond::portmap::router(*hub);
    EXPECT_TRUE(r.on);
    EXPECT_TRUE(r.this_device);
    EXPECT_TRUE(r.everywhere);
    EXPECT_EQ(r.error, "not asked: this is not a network you said is yours");
    // No router was asked for a mapping, so there is no external address to show.
    EXPECT_FALSE(r.external);
    EXPECT_EQ(r.network.router, "02:00:00:00:00:01");

    // No router: the other sentence; asking off: none.
    set("VELKARON_TEST_ROUTER_MAC", "bad");
    // Only the variable changed and no request was made: the running keeper has to notice the lost
    // router by itself.
    ASSERT_TRUE(eventually([&] {
        return velkarond::portmap::router(*hub).error ==
               std::optional<std::string>("not asked: this device cannot tell which network it is on");
    }));
    hub->config()->port_mapping = false;
    // Switching off clears the error rather than leaving the last sentence standing.
    ASSERT_TRUE(eventually([&] { return !velkarond::portmap::router(*hub).error; }));
    hub->stop();
    ASSERT_TRUE(eventually([&] { return first.is_finished(); }));
}

// Switched off, the keeper sleeps until a setting changes, not a second at a
// time; switched on after a long quiet, it looks again within its second.
TEST_F(EnvironmentHub, KeeperSwitchedOnAfterALongQuietLooksAgain) {
    hub->config()->port_mapping = false;
    auto keeper = runtime.handle().spawn(velkarond::portmap::keep(hub));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the quiet, not a wait for a condition
    EXPECT_FALSE(keeper.is_finished());
    // The switch goes through set_routers and not through a bare write to the field, so the test
    // covers the waking of the keeper as well as the new value.
    ASSERT_TRUE(velkarond::networks::set_routers(*hub, true, true));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(hub->environment.mapping_mutex);
        return hub->environment.mapping.failure ==
               std::optional<std::string>("not asked: this is not a network you said is yours");
    })) << "the keeper did not look again";
    hub->stop();
    EXPECT_TRUE(eventually([&] { return keeper.is_finished(); })) << "the stop did not end the keeper";
}

// Passes never overlap: a pass waits while another holds the pass lock.
TEST_F(EnvironmentHub, OutsidePassesTakeTurns) {
    // Taken before the pass is spawned, so the pass is sure to find the lock held.
    auto held = hub->environment.outside_pass.try_acquire();
    ASSERT_TRUE(held);
    auto pass = runtime.handle().spawn(velkarond::outside::tick(hub));
    EXPECT_FALSE(hub->environment.outside_pass.try_acquire());
    EXPECT_FALSE(pass.is_finished());
    // Dropping the guard gives the lock back, and the waiting pass can run to its end.
    held.reset();
    ASSERT_TRUE(eventually([&] { return pass.is_finished(); }));
    // A finished pass must have released the lock, or the next one would wait forever.
    EXPECT_TRUE(hub->environment.outside_pass.try_acquire());
}

TEST_F(EnvironmentHub, OutsideFileLoadsAndForgets) {
    write_file(paths.outside(), "{\"named\": [{\"addr\": \"93.184.216.1:7171\", \"own_at\": 5}], \"last_new\": 5}");
    velkarond::outside::load(*hub);
    ASSERT_EQ(velkarond::outside::named(*hub).size(), 1u);
    EXPECT_TRUE(velkarond::outside::serving(*hub));
    // Forgetting empties the list of named addresses and rewrites the file at once, but keeps
    // last_new, here 5.
    velkarond::outside::forget(*hub);
    EXPECT_FALSE(velkarond::outside::serving(*hub));
    EXPECT_EQ(read_file(paths.outside()), "{\n  \"named\": [],\n  \"last_new\": 5\n}\n");
    // The file is readable and writable by its owner alone.
    EXPECT_EQ(mode_of(paths.outside()), 0600u);
    // A file that does not parse loads as an empty list.
    write_file(paths.outside(), "not json");
    velkarond::outside::load(*hub);
    EXPECT_TRUE(velkarond::outside::named(*hub).empty());
}

namespace table = velkaron_interface::table;
using velkarond::control::typed::Handler;

// The two requests: a change first when asked, then the record; the owner's
// refusal is the request's failure and changes nothing.
TEST_F(EnvironmentHub, RouterAndNetworkRequests) {
    // The argument's type picks the handler, and block_on runs its coroutine to the end, so the
    // requests below follow one another strictly.
    const auto ask = [&](auto args) { return runtime.handle().block_on(Handler<decltype(args)>::answer(args, hub)); };

    // With this_device left unset the change is meant for all devices, which needs the account
    // space. The local switch must still be off after the refusal.
    table::RouterArgs everywhere;
    everywhere.on = true;
    const auto refused = ask(everywhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the account space is not here yet");
    EXPECT_FALSE(hub->config()->port_mapping);

    table::RouterArgs here;
    here.on = true;
    here.this_device = true;
    const auto on = ask(here);
    ASSERT_TRUE(on);
    // The reply is read back through the typed reader, so its written form is tested along with
    // its values.
    const auto shown = velkaron_interface::typed::read_reply_into<table::RouterReply>("router", *on);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->on);
    EXPECT_TRUE(shown->this_device);
    EXPECT_TRUE(shown->everywhere);
    EXPECT_EQ(shown->network.router, "02:00:00:00:00:01");
    EXPECT_TRUE(hub->config()->port_mapping);

    // With no field set the request changes nothing and reports the state the last one left.
    const auto only_read = ask(table::RouterArgs{});
    ASSERT_TRUE(only_read);
    EXPECT_TRUE(velkaron_interface::typed::read_reply_into<table::RouterReply>("router", *only_read)->on);

    const auto network = ask(table::NetworkArgs{});
    ASSERT_TRUE(network);
    const auto n = velkaron_interface::typed::read_reply_into<table::NetworkReply>("network", *network);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->known);
    EXPECT_TRUE(n->ask);
    EXPECT_TRUE(n->routers);
    EXPECT_EQ(n->router, "02:00:00:00:00:01");

    // Marking a network goes to the account space too, so it is refused like the switch for all
    // devices.
    table::NetworkArgs mine;
    mine.mine = true;
    mine.name = "home";
    const auto not_marked = ask(mine);
    ASSERT_FALSE(not_marked);
    EXPECT_EQ(not_marked.error().message, "the account space is not here yet");
}

}  // namespace
