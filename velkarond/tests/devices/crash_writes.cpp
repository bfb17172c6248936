// A device killed (SIGKILL) at random moments: of a burst of writes through
// the control socket, and of ingesting a long catch-up from another device.
// After each restart its store loads, every write answered before the kill
// is there, and the devices converge.

#include <atomic>
#include <random>
#include <thread>

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using CrashWrites = Bed;
// A suite of its own, so that it runs beside the other.
using CrashCatchUp = Bed;

// The seed of a test's random moments, printed so a failure can be replayed.
std::uint32_t seed() {
    const auto s = static_cast<std::uint32_t>(std::random_device{}());
    std::cerr << "random moments from seed " << s << "\n";
    return s;
}

// What a burst of writes got answered, and the one under way when the
// daemon died (answered or not, it may be there).
struct Burst {
    std::vector<std::string> pins;
    std::string name, name_maybe;
    std::string retention, retention_maybe;
    std::string refused;
};

// Writes until a request gets no reply: a rename, a pin, a retention mode
// in turn, each one new.
void write_until_killed(const Device& d, const std::string& key, int round, Burst& out) {
    for (int n = 0;; ++n) {
        const std::string tag = std::to_string(round) + "-" + std::to_string(n);
        Reply<bool> done = true;
        switch (n % 3) {
            case 0: {
                out.name_maybe = "Laptop " + tag;
                auto r = rename(d, key, out.name_maybe);
                if (!r) done = std::unexpected(r.error());
                if (r) out.name = out.name_maybe;
                break;
            }
            case 1: {
                table::PinArgs args;
                args.path = "pinned/" + tag;
                auto r = d.ask<table::PinReply>(args);
                if (!r) done = std::unexpected(r.error());
                if (r) out.pins.push_back(*args.path);
                break;
            }
            default: {
                out.retention_maybe = (n / 3) % 2 == 0 ? "on-demand" : "full";
                table::RetentionArgs args;
                args.mode = out.retention_maybe;
                auto r = d.ask<table::RetentionReply>(args);
                if (!r) done = std::unexpected(r.error());
                if (r) out.retention = out.retention_maybe;
                break;
            }
        }
        if (!done) {
            if (done.error().answered()) out.refused = tag + ": " + done.error().text;
            return;
        }
    }
}

TEST_F(CrashWrites, EveryAnsweredWriteOfABurstSurvivesAKill) {
    const Two two = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    Device& desk = two.desk;
    Device& laptop = two.laptop;
    const std::string key = own_key(laptop);
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> moment_ms(0, 300);

    std::string name = name_on(desk, key);
    std::string retention = "full";
    for (int round = 0; round < 20; ++round) {
        Burst burst;
        burst.name = name;
        burst.retention = retention;
        std::thread writer([&] { write_until_killed(desk, key, round, burst); });
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        desk.kill();
        writer.join();
        ASSERT_EQ(burst.refused, "") << "round " << round;
        ASSERT_EQ(desk.start(), "") << "round " << round << ": the store did not load";

        const std::string config = read_text(desk.home() / "config.toml");
        for (const auto& p : burst.pins) EXPECT_NE(config.find("\"" + p + "\""), std::string::npos) << p;
        auto status = desk.ask<table::StatusReply>(table::StatusArgs{});
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->retention == burst.retention || status->retention == burst.retention_maybe)
            << status->retention << " after " << burst.retention << " / " << burst.retention_maybe;
        name = name_on(desk, key);
        EXPECT_TRUE(name == burst.name || name == burst.name_maybe)
            << name << " after " << burst.name << " / " << burst.name_maybe;
        retention = status->retention;
        if (HasFailure()) break;
    }
    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
    EXPECT_EQ(name_on(laptop, key), name);
}

TEST_F(CrashCatchUp, KillsWhileItIsIngestedLoseNothing) {
    const Two two = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    Device& desk = two.desk;
    Device& laptop = two.laptop;
    ASSERT_EQ(laptop.stop(), "");

    // At least 5,000 entries for the laptop to catch up on, four writers at a time.
    const std::string key = own_key(desk);
    constexpr int writers = 4, each = 1250;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int n = 0; n < each; ++n) {
                if (!rename(desk, key, "Desk " + std::to_string(w) + "-" + std::to_string(n))) ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(refused.load(), 0);
    const std::uint64_t held = entries_held(desk);
    ASSERT_GE(held, 5000u);

    std::mt19937 random(seed());
    std::uniform_int_distribution<int> moment_ms(0, 1500);
    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    for (int kill = 0; kill < 5; ++kill) {
        ASSERT_EQ(laptop.start(), "") << "kill " << kill << ": the store did not load";
        ASSERT_TRUE(laptop.ask<table::StatusReply>(table::StatusArgs{}));
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        laptop.kill();
    }
    ASSERT_EQ(laptop.start(), "");
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
    // The laptop writes entries of its own as it starts: both count them.
    EXPECT_EQ(entries_held(laptop), entries_held(desk));
    EXPECT_EQ(name_on(laptop, key), name_on(desk, key));
}

}  // namespace
