// Extra instances of a main hub in this process: a persona made on disk and
// run with a recovery helper, each on its own thread, runtime and loopback
// port; the stops that empty the main hub's records; the edge cases of the
// starts, the halts, the removal of the helper's directory and a failed
// persona making.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "encoding/text.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/helper_fixture.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace helper = velkarond::helper;
using Started = std::expected<std::shared_ptr<Helper>, velkarond::Error>;

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    // A multiset, since several threads can carry one name: count("persona") then tells how many
    // there are, where a set would stop at 1.
    std::multiset<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // The kernel ends comm with a newline, which has to go before names compare equal. Linux
        // also keeps at most 15 characters of a thread name; "recovery-helper" is exactly 15, so a
        // longer name could not be looked up here in full.
        std::string name = read_file(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

// The lines one module logs at `level` and above while it lives.
class Lines : public velkarond_test::LogCapture {
  public:
    explicit Lines(spdlog::level::level_enum level) : LogCapture({"velkarond::helper"}, level, 64, true) {}
};

// The instance's link port, on loopback, the same for both carriers.
std::uint16_t port_of(const Helper& h) {
    const auto& udp = h.hub->endpoint.udp_addr();
    const auto& tcp = h.hub->endpoint.tcp_addr();
    // An EXPECT with an early return, because gtest's ASSERT macros only work in functions that
    // return void. A missing address fails the test and gives port 0 instead of reading an empty
    // value.
    EXPECT_TRUE(udp && tcp);
    if (!udp || !tcp) return 0;
    EXPECT_EQ(udp->port, tcp->port);
    EXPECT_EQ(velkarond::socket_addr_text(*udp), "127.0.0.1:" + std::to_string(udp->port));
    return udp->port;
}

using InstancesRun = MainHub;

TEST_F(InstancesRun, APersonaAndTheHelperRunOnTheirOwnThreadsAndStopAllEndsThem) {
    const HelperKey id = made_persona();
    // The folder's name is the persona's 32-byte id in hex, 64 characters, so a test can find it
    // from the id alone.
    const auto persona_dir = paths.data_dir / "personas" / velkaron_encoding::text::hex(id);
    for (const char* file : {"config.toml", "device.key", "identity.log"}) {
        EXPECT_TRUE(fs::exists(persona_dir / file)) << file;
    }
    EXPECT_TRUE(velkarond::core::has_identity(helper::persona_paths(paths, id)));
    // While a persona is being made its folder is called "making-" and a suffix. Once the making
    // succeeds only the folder named by the id may be left.
    for (const auto& entry : fs::directory_iterator(paths.data_dir / "personas")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("making-")) << entry.path();
    }

    // Both starts return an expected around a shared_ptr, so *persona is the handle and **persona
    // the Helper. The ASSERT has to come before the first use of either.
    auto persona = on_main(helper::start_persona(hub, id));
    ASSERT_TRUE(persona) << persona.error().message();
    auto recovery = on_main(helper::start(hub, std::nullopt));
    ASSERT_TRUE(recovery) << recovery.error().message();
    EXPECT_EQ((*persona)->identity(), id);
    EXPECT_TRUE((*recovery)->identity());
    EXPECT_TRUE(fs::exists(paths.recovery_helper() / "config.toml"));

    // A start while one is recorded returns it and starts nothing.
    auto again = on_main(helper::start(hub, std::nullopt));
    ASSERT_TRUE(again);
    // This compares the pointers, so it holds only if the second call handed out the very same
    // instance, not another one with equal settings.
    EXPECT_EQ(*again, *recovery);
    auto persona_again = on_main(helper::start_persona(hub, id));
    ASSERT_TRUE(persona_again);
    EXPECT_EQ(*persona_again, *persona);

    // Apart: hubs, runtimes, ports and threads of their own.
    EXPECT_NE((*persona)->hub, hub);
    // Separate io contexts mean that the work of one instance is not queued on the threads of
    // another or of the main hub.
    EXPECT_NE(&(*persona)->hub->runtime.context(), &hub->runtime.context());
    EXPECT_NE(&(*recovery)->hub->runtime.context(), &(*persona)->hub->runtime.context());
    const auto persona_port = port_of(**persona);
    const auto helper_port = port_of(**recovery);
    EXPECT_NE(persona_port, helper_port);
    EXPECT_NE(persona_port, hub->endpoint.udp_addr()->port);
    const auto names = thread_names();
    EXPECT_GE(names.count("recovery-helper"), 3u) << "the thread and its runtime's two workers";
    EXPECT_GE(names.count("persona"), 3u);
    {
        auto config = (*persona)->hub->config();
        EXPECT_TRUE(config->this_run.persona);
        EXPECT_TRUE(config->this_run.listen_fixed && config->this_run.no_mount && config->this_run.no_discovery);
        EXPECT_EQ(config->name, "Guardian");
        EXPECT_FALSE(config->discovery || config->port_mapping || config->mount);
    }
    EXPECT_TRUE((*recovery)->hub->config()->this_run.helper);
    EXPECT_EQ((*recovery)->hub->config()->name, "Recovery helper");
    EXPECT_FALSE(fs::exists(persona_dir / "control.sock")) << "an instance serves no control endpoint";

    // Weak pointers watch the two instance hubs without keeping them alive. They are taken now
    // because the handles they come from are dropped below.
    std::weak_ptr<Daemon> persona_hub = (*persona)->hub;
    std::weak_ptr<Daemon> helper_hub = (*recovery)->hub;
    on_main(helper::stop_all(hub));
    EXPECT_FALSE(hub->recovery_helper);
    EXPECT_TRUE(hub->personas.empty());
    // The test's own handles keep both Helper objects alive past the stop, so their emptied thread
    // members can still be read.
    EXPECT_FALSE((*persona)->thread);
    EXPECT_FALSE((*recovery)->thread);
    // Four handles point at two instances, and each has to be dropped: one left over would keep
    // its hub alive and the weak pointers would not expire. The arrow reaches through the expected
    // to the shared_ptr's own reset.
    persona->reset();
    recovery->reset();
    persona_again->reset();
    again->reset();
    EXPECT_TRUE(within(20s, [&] { return persona_hub.expired() && helper_hub.expired(); }))
        << "a halted instance's hub is released";
    // Thread names are looked up in the whole process, so this also notices a persona thread that
    // no handle refers to any more.
    EXPECT_TRUE(within(20s, [] { return thread_names().count("persona") == 0; }));

    // Stopping with nothing running does nothing.
    on_main(helper::stop_all(hub));
    EXPECT_TRUE(hub->personas.empty());
}

TEST_F(InstancesRun, TheMainStopHaltsTheHelperThenEachPersona) {
    const HelperKey first = made_persona();
    const HelperKey second = made_persona();
    // These handles outlive the main hub's records, which its stop empties, so each instance can
    // still be examined at the end.
    std::vector<std::shared_ptr<Helper>> running;
    for (const auto& id : {first, second}) {
        auto started = on_main(helper::start_persona(hub, id));
        ASSERT_TRUE(started) << started.error().message();
        running.push_back(*started);
    }
    auto recovery = on_main(helper::start(hub, std::nullopt));
    ASSERT_TRUE(recovery) << recovery.error().message();
    running.push_back(*recovery);
    EXPECT_EQ(hub->personas.size(), 2u);

    // The fixture leaves the run loop out, so this test spawns it. Nothing waits for the loop to
    // get going before stop() is called, so the stop has to work whether it lands before or after
    // the loop's first step.
    auto run = runtime.handle().spawn([h = hub]() { return h->run(); });
    hub->stop();
    auto ran = on_main(run.join());
    // Two layers: the join has its own result, and inside it lies the one that run() returned.
    // Both have to be good.
    ASSERT_TRUE(ran);
    ASSERT_TRUE(*ran) << ran->error().message();
    EXPECT_FALSE(hub->recovery_helper);
    EXPECT_TRUE(hub->personas.empty());
    for (const auto& h : running) {
        EXPECT_FALSE(h->thread) << "halted, its thread joined";
        EXPECT_TRUE(h->hub->stopping.get());
    }
}

TEST_F(InstancesRun, AHaltAtOnceAfterTheStartEndsTheInstance) {
    // The config comes from the main hub, but the persona flag does not come with it and is set by
    // hand before the instance runs.
    auto config = helper::service_config(*hub, "Guardian");
    config.this_run.persona = true;
    // run_service is not given the main hub, so the instance is in none of its records and the
    // fixture's stop_all will not find it. The test has to halt it itself.
    auto started = on_main(helper::run_service(velkarond::paths::Paths::inside(dir / "bare"), config, "persona"));
    ASSERT_TRUE(started) << started.error().message();
    std::weak_ptr<Daemon> instance = (*started)->hub;
    // No work is awaited on the instance first, so the halt may meet a thread that is still at the
    // beginning of its run.
    on_main(helper::halt(*started));
    EXPECT_FALSE((*started)->thread);
    EXPECT_TRUE((*started)->hub->stopping.get());
    // A second halt finds the thread taken and returns at once.
    on_main(helper::halt(*started));
    started->reset();
    EXPECT_TRUE(within(20s, [&] { return instance.expired(); }));
}

TEST_F(InstancesRun, ConcurrentStartsStartOneInstance) {
    const HelperKey id = made_persona();
    // Spawns the same start twice before joining either. The main runtime has two workers, so the
    // two calls can really overlap. The tasks hold their own copies of the hub pointer and the id.
    const auto twice = [&](auto start) {
        auto a = runtime.handle().spawn(start);
        auto b = runtime.handle().spawn(start);
        auto first = on_main(a.join());
        auto second = on_main(b.join());
        EXPECT_TRUE(first && *first && second && *second);
        if (first && *first && second && *second) {
            // From outside in: the join's result, the start's result, then the shared_ptr. Equal
            // pointers mean that both callers got one instance.
            EXPECT_EQ(**first, **second);
        }
    };
    twice([h = hub, id]() { return helper::start_persona(h, id); });
    EXPECT_EQ(hub->personas.size(), 1u);
    // A fresh helper directory gets one identity: the second start waits
    // for the first and returns what it recorded.
    twice([h = hub]() { return helper::start(h, std::nullopt); });
    ASSERT_TRUE(hub->recovery_helper);
    EXPECT_TRUE(hub->recovery_helper->identity());
}

TEST_F(InstancesRun, APersonaThisDeviceDoesNotActAsIsRefused) {
    // Three ways of not being a persona here: no folder at all, a folder without an identity log,
    // and a log that is there but empty. All three must give the same message.
    HelperKey missing{};
    missing.fill(0x11);
    HelperKey empty_dir{};
    empty_dir.fill(0x22);
    HelperKey empty_log{};
    empty_log.fill(0x33);
    fs::create_directories(helper::persona_paths(paths, empty_dir).data_dir);
    write_file(helper::persona_paths(paths, empty_log).identity_log(), "");
    for (const auto& id : {missing, empty_dir, empty_log}) {
        auto started = on_main(helper::start_persona(hub, id));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "this device does not act as that persona");
    }
    // A refused start must leave no record behind, or a later start with that id would find it and
    // return it.
    EXPECT_TRUE(hub->personas.empty());
    // The lock went back on every way out: a real persona still starts.
    auto real = on_main(helper::start_persona(hub, made_persona()));
    EXPECT_TRUE(real) << real.error().message();
}

TEST_F(InstancesRun, ATakenHelperPortGivesOneLineAndAnotherPort) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, and the open socket then keeps it taken. Only UDP
    // is occupied; the same number may well be free for TCP.
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = taken.local_endpoint().port();
    // The capture has to exist before the start, as it sees only what is logged while it lives.
    Lines lines(spdlog::level::info);
    auto started = on_main(helper::start(hub, port));
    ASSERT_TRUE(started) << started.error().message();
    // port_of also checks that UDP and TCP agree, so the fallback has to move both carriers to the
    // new port, not just the blocked one.
    EXPECT_NE(port_of(**started), port);
    // The text is matched up to the opening bracket, which leaves out the system's reason. The
    // shorter match below then proves that no second line speaks of the port.
    EXPECT_EQ(lines.containing("the recovery helper's port " + std::to_string(port) + " is taken (").size(), 1u);
    EXPECT_EQ(lines.containing("the recovery helper's port").size(), 1u);
    // The line names the helper by the first 4 bytes of its identity, that is 8 hex characters.
    EXPECT_EQ(lines.containing("recovery helper " + velkaron_encoding::text::hex(std::span((*started)->identity()->data(), 4)) + " started").size(), 1u);

    // Once free, the port asked for is the one taken.
    on_main(helper::stop(hub));
    // The record has to be empty before the next start: with a helper still recorded, that start
    // would return it, on its other port, whatever port was asked for.
    EXPECT_FALSE(hub->recovery_helper);
    started->reset();
    taken.close();
    auto fixed = on_main(helper::start(hub, port));
    ASSERT_TRUE(fixed) << fixed.error().message();
    EXPECT_EQ(port_of(**fixed), port);
}

TEST_F(InstancesRun, TheHelpersDirectoryGoesOnlyWhenNothingNeedsIt) {
    struct Case {
        const char* name;
        bool recovering;
        bool kept;
        bool removed;
    };
    // All four combinations of the two flags. Either one alone is enough to keep the folder; it
    // goes only when both are false.
    for (const Case& c : {Case{"recovery under way", true, false, false},
                          Case{"recovery under way and kept", true, true, false},
                          Case{"guardians still to tell", false, true, false},
                          Case{"nothing needs it", false, false, true}}) {
        // Written anew in each round, so that no case depends on what the one before it left on
        // disk.
        write_file(paths.recovery_helper() / "identity.log", "x");
        if (c.recovering) {
            write_file(paths.recovering(), "{}");
        } else {
            // Removing a file that does not exist is no error for fs::remove, which the last case
            // relies on: the one before it has already removed this file.
            fs::remove(paths.recovering());
        }
        helper::remove_left(*hub, c.kept);
        EXPECT_EQ(!fs::exists(paths.recovery_helper()), c.removed) << c.name;
    }
    // Nothing there: nothing happens.
    helper::remove_left(*hub, false);
    EXPECT_FALSE(fs::exists(paths.recovery_helper()));
}

// The folder of a helper that runs stays, whether the main hub records it
// or not; once it has stopped, the folder goes.
TEST_F(InstancesRun, TheFolderOfARunningHelperIsNotRemoved) {
    // Warnings and above only, so the helper's ordinary start lines cannot satisfy the check for a
    // logged line below.
    Lines lines(spdlog::level::warn);
    auto started = on_main(helper::start(hub, std::nullopt));
    ASSERT_TRUE(started) << started.error().message();
    // No recovery is under way and nothing asks to keep the folder, so the running helper is the
    // only thing that holds it.
    helper::remove_left(*hub, false);
    EXPECT_TRUE(fs::exists(paths.recovery_helper() / "config.toml"));

    // Taken out of the main hub's record but still running.
    std::shared_ptr<Helper> running;
    {
        // The record is swapped out under the mutex that goes with it, and the block ends the lock
        // before remove_left is called again.
        auto guard = velkarond::helper::lock(hub->helper_mutex);
        running = std::exchange(hub->recovery_helper, nullptr);
    }
    helper::remove_left(*hub, false);
    EXPECT_TRUE(fs::exists(paths.recovery_helper() / "config.toml"));
    EXPECT_FALSE(lines.lines().empty());

    // The main hub has forgotten this helper, so the fixture's stop_all would pass it by. It has
    // to be halted here, and the handles are dropped before the last removal.
    on_main(helper::halt(running));
    running.reset();
    started->reset();
    helper::remove_left(*hub, false);
    EXPECT_FALSE(fs::exists(paths.recovery_helper()));
}

TEST_F(InstancesRun, AFailedPersonaMakingLeavesItsDirectory) {
    const auto making = paths.data_dir / "personas" / "making-00112233aabbccdd";
    // Planted before the making begins: a key file that holds no keys makes it fail partway.
    // make_persona_at takes the folder's name so that a test can prepare it like this.
    write_file(making / "device.key", "not keys");
    auto made = helper::make_persona_at(*hub, "making-00112233aabbccdd");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find("damaged"), std::string::npos) << made.error().message();
    EXPECT_TRUE(fs::exists(making / "device.key"));
    // Exactly one folder, still under its making name, shows that the failure neither cleaned up
    // nor gave the folder a finished persona's name.
    std::size_t dirs = 0;
    for (const auto& entry : fs::directory_iterator(paths.data_dir / "personas")) {
        ++dirs;
        EXPECT_EQ(entry.path(), making);
    }
    EXPECT_EQ(dirs, 1u);
}

TEST_F(InstancesRun, TheListenAddressFollowsTheMainHub) {
    // Port 0 leaves the choice to the system; a given port such as 7171 is passed on as it is. The
    // host part is the main hub's loopback address in both cases.
    EXPECT_EQ(helper::listen(*hub, 0), "127.0.0.1:0");
    EXPECT_EQ(helper::listen(*hub, 7171), "127.0.0.1:7171");
    const auto config = helper::service_config(*hub, "Recovery helper");
    EXPECT_EQ(config.listen, "127.0.0.1:0");
    EXPECT_EQ(config.tcp_only, hub->config()->tcp_only);
    EXPECT_EQ(helper::paths(paths).socket, paths.recovery_helper() / "control.sock");
    HelperKey id{};
    id.fill(0xab);
    std::string hex;
    // Each byte 0xab becomes the two characters "ab", so 32 bytes give a name of 64 lower-case
    // characters.
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_EQ(helper::persona_paths(paths, id).data_dir, paths.data_dir / "personas" / hex);
}

}  // namespace
