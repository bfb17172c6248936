// Files kept and cleared: Ada's desk and laptop hold a file in two
// versions. The storage clean-up keeps the old version while the retention
// says 30 days and frees it on the desk once the desk keeps none, while the
// laptop, keeping its own 30 days, still saves it. Clearing local data
// refuses data this version reads; once the laptop holds data another
// version wrote, which its daemon will not open, `--clear` removes it and
// the laptop starts fresh, is added again and catches up.


#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/world.hpp"

namespace {

using namespace testbed;

using JourneyClear = Bed;

namespace journey_clear {

std::vector<table::Version> versions_of(const Device& d, const std::string& path) {
    table::HistoryArgs args;
    args.path = path;
    auto got = d.ask<table::HistoryReply>(args);
    return got ? got->versions : std::vector<table::Version>{};
}

// The old version's number as `d` lists it, when it lists one.
std::optional<std::uint64_t> old_version(const Device& d, const std::string& path) {
    for (const auto& v : versions_of(d, path)) {
        if (!v.current.value_or(false) && v.version) return v.version;
    }
    return std::nullopt;
}

// The bytes `d` saves of a version, to a fresh path; none when refused.
std::optional<std::string> saved_bytes(const Device& d, const fs::path& to, std::optional<std::uint64_t> version) {
    table::SaveArgs args;
    args.path = "notes.bin";
    args.to = to.string();
    args.version = version;
    if (!d.ask<table::SaveReply>(args)) return std::nullopt;
    return read_text(to);
}

// What `d`'s last clean-up pass found old versions still take, with the
// retention it shows; none before any pass.
std::optional<std::uint64_t> old_bytes(const Device& d, const std::string& keep) {
    auto s = d.ask<table::StatusReply>(table::StatusArgs{});
    if (!s || s->old.keep != keep || !s->old.at || *s->old.at == 0) return std::nullopt;
    return s->old.bytes;
}

bool set_keep(const Device& d, const std::string& keep) {
    table::KeepOldArgs args;
    args.keep = keep;
    auto got = d.ask<table::KeepOldReply>(args);
    return got && got->keep == keep;
}

}  // namespace journey_clear

using namespace journey_clear;

TEST_F(JourneyClear, TheCleanUpKeepsWhatRetentionSaysAndAClearedDeviceStartsFresh) {
    auto [desk, laptop] = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    // Objects may go as soon as the retention lets them, whatever their age.
    desk.add_env("VELKARON_TEST_FREE_MIN_AGE_MS=0");
    ASSERT_EQ(desk.restart(), "");
    const fs::path files = lab.scratch() / "clear-files";
    fs::create_directories(files);
    const std::string first = noise(300'000, 3), second = noise(200'000, 4);
    for (const auto& [name, bytes] : {std::pair{"v1", &first}, std::pair{"v2", &second}}) {
        std::ofstream(files / name, std::ios::binary) << *bytes;
        table::WriteArgs write;
        write.from = (files / name).string();
        write.path = "notes.bin";
        auto written = desk.ask<table::PathReply>(write);
        ASSERT_TRUE(written) << written.error();
    }
    ASSERT_TRUE(eventually([&] { return versions_of(laptop, "notes.bin").size() == 2 && old_version(laptop, "notes.bin"); }));
    ASSERT_TRUE(eventually([&] { return saved_bytes(laptop, files / "laptop-old", old_version(laptop, "notes.bin")) == first; }))
        << "the laptop never held the old version";

    // Kept for 30 days, the old version stays on the desk.
    ASSERT_TRUE(set_keep(desk, "30 days"));
    ASSERT_TRUE(eventually([&] { return old_bytes(desk, "30 days").has_value(); }));
    EXPECT_GE(*old_bytes(desk, "30 days"), first.size());
    EXPECT_EQ(saved_bytes(desk, files / "desk-old-1", old_version(desk, "notes.bin")), first);

    // Kept for no time, it is freed on the desk; the current version stays,
    // and the laptop, keeping its own 30 days, still saves the old one.
    ASSERT_TRUE(set_keep(desk, "0 days"));
    EXPECT_TRUE(eventually([&] { return old_bytes(desk, "0 days") == 0u; }))
        << old_bytes(desk, "0 days").value_or(99);
    EXPECT_EQ(saved_bytes(desk, files / "desk-now", std::nullopt), second);
    EXPECT_EQ(saved_bytes(laptop, files / "laptop-old-2", old_version(laptop, "notes.bin")), first);

    // Clearing refuses data this version reads, and changes nothing.
    const std::string laptop_key = own_key(laptop);
    ASSERT_EQ(laptop.stop(), "");
    const Ran refused = laptop.once({"--clear"});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_NE(refused.out.find("This version can read the Velkaron data here, so it is not removed this way."),
              std::string::npos)
        << refused;
    ASSERT_EQ(laptop.start(), "");
    EXPECT_EQ(own_key(laptop), laptop_key);
    ASSERT_EQ(laptop.stop(), "");

    // Data a later version wrote: the daemon will not open it, `--clear`
    // removes it, and the laptop starts as a new device.
    std::ofstream(laptop.home() / "format", std::ios::trunc) << "3\n";
    EXPECT_NE(laptop.start(), "") << "a daemon opened data of a later version";
    laptop.kill();
    const Ran cleared = laptop.once({"--clear"});
    ASSERT_EQ(cleared.status, 0) << cleared;
    for (const char* gone : {"format", "spaces", "blobs", "identity.log", "device.key"})
        EXPECT_FALSE(fs::exists(laptop.home() / gone)) << gone;
    EXPECT_TRUE(fs::exists(laptop.home() / "config.toml"));
    ASSERT_EQ(laptop.start(), "");
    auto me = laptop.ask<table::MeReply>(table::MeArgs{});
    ASSERT_TRUE(me) << me.error();
    EXPECT_FALSE(me->set);
    EXPECT_NE(own_key(laptop), laptop_key);

    // Added again, it catches up with the file.
    auto added = pair(desk, laptop);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(eventually([&] { return saved_bytes(laptop, files / "laptop-again", std::nullopt) == second; }))
        << "the cleared laptop never caught up";
}

}  // namespace
