// The store format marker: what each marker and each directory reads as,
// the refusals, and the marker's writing.

#include <gtest/gtest.h>

#include "velkarond/control/format.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

namespace format = velkarond::format;
using Kind = format::MarkerState::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets its own MemFs in which /data exists but holds no marker, so a test that never
// calls with() sees how a directory without one is judged.
class StoreFormat : public ::testing::Test {
  protected:
    StoreFormat() { ops.mkdirs("/data"); }
    // Replaces any earlier marker and leaves the new one in place. Refusals relies on this: it
    // drops the returned state and then calls format::check on the same directory.
    format::MarkerState with(Bytes marker) {
        ops.put("/data/format", std::move(marker));
        return format::of("/data", ops);
    }
    MemFs ops;
};

TEST_F(StoreFormat, MarkerTexts) {
    struct Case {
        std::string_view text;
        format::MarkerState state;
    };
    const std::uint64_t max = UINT64_MAX;
    for (const Case& c : std::initializer_list<Case>{
             {"2\n", {Kind::Current, 0}},
             {" \t2\r\n\n", {Kind::Current, 0}},
             {"\u00a02\u3000", {Kind::Current, 0}},
             {"+2", {Kind::Current, 0}},
             {"02", {Kind::Current, 0}},
             {"1", {Kind::OtherVersion, 1}},
             {"0", {Kind::OtherVersion, 0}},
             {"3", {Kind::OtherVersion, 3}},
             {"18446744073709551615", {Kind::OtherVersion, max}},
             {"", {Kind::Unrecognised, 0}},
             {" \n ", {Kind::Unrecognised, 0}},
             {"2.0", {Kind::Unrecognised, 0}},
             {"-2", {Kind::Unrecognised, 0}},
             {"two", {Kind::Unrecognised, 0}},
             {"+", {Kind::Unrecognised, 0}},
             {"-", {Kind::Unrecognised, 0}},
             {"++2", {Kind::Unrecognised, 0}},
             {"18446744073709551616", {Kind::Unrecognised, 0}},
             {"2 2", {Kind::Unrecognised, 0}},
             {"\xff" "2", {Kind::CannotRead, 0}},
             {"2\xc0\x80", {Kind::CannotRead, 0}},
         }) {
        EXPECT_EQ(with(bytes_of(c.text)), c.state) << c.text;
    }
}

TEST_F(StoreFormat, Refusals) {
    EXPECT_EQ(with(bytes_of("3")).kind, Kind::OtherVersion);
    auto later = format::check("/data", ops);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), format::refusal("/data", "a later version"));
    // Spelled out in full because the comparison with format::refusal above would still pass if
    // the wording changed on both sides.
    EXPECT_EQ(later.error().message(),
              "The Velkaron data in /data was written by a later version of Velkaron, and this version cannot "
              "read it. Nothing was changed. You can keep running the version that wrote it. Or copy out the "
              "files you want with that version, then run `velkaron clear` and `velkaron init` with this one to "
              "start again.");
    with(bytes_of("1"));
    EXPECT_EQ(format::check("/data", ops).error().message(), format::refusal("/data", "an earlier version"));
    with(bytes_of("x"));
    EXPECT_EQ(format::check("/data", ops).error().message(), format::refusal("/data", "another version"));
    with(bytes_of("\xff"));
    EXPECT_EQ(format::check("/data", ops).error().message(),
              "Velkaron cannot tell which version wrote the data in /data: its `format` file is there and cannot "
              "be read. Nothing was changed. Look at that file; `velkaron clear` removes the data, and asks first.");
    with(bytes_of("2"));
    EXPECT_TRUE(format::check("/data", ops));
}

TEST_F(StoreFormat, WithoutMarkerWhatTheDirectoryHoldsDecides) {
    EXPECT_EQ(format::of("/nowhere", ops).kind, Kind::Empty);
    EXPECT_TRUE(format::check("/nowhere", ops));
    // An identity log of no bytes and folders with nothing in them do not count as data, so the
    // directory still reads as Empty.
    ops.put("/data/identity.log", {});
    ops.mkdirs("/data/spaces");
    ops.mkdirs("/data/blobs/objects/ab/cd");
    EXPECT_EQ(format::of("/data", ops).kind, Kind::Empty);
    // Here a file's presence is enough, even with no bytes. Data without a marker is taken as
    // version 1, hence the "earlier version" refusal.
    ops.put("/data/blobs/objects/ab/cd/x", {});
    EXPECT_EQ(format::of("/data", ops), (format::MarkerState{Kind::OtherVersion, 1}));
    EXPECT_EQ(format::check("/data", ops).error().message(), format::refusal("/data", "an earlier version"));
    (void)ops.unlink("/data/blobs/objects/ab/cd/x");
    // The object was unlinked first, so this empty folder under spaces decides alone. It is
    // removed in turn before the one-byte identity log is tried.
    ops.mkdirs("/data/spaces/any");
    EXPECT_EQ(format::of("/data", ops).kind, Kind::OtherVersion);
    (void)ops.rmdir("/data/spaces/any");
    ops.put("/data/identity.log", {1});
    EXPECT_EQ(format::of("/data", ops).kind, Kind::OtherVersion);
}

TEST_F(StoreFormat, MarkerThatIsAFolderOrCannotBeOpened) {
    ops.mkdirs("/data/format");
    EXPECT_EQ(format::of("/data", ops).kind, Kind::CannotRead);
    // A second file system is needed, since in ops the marker's path is already a folder. A marker
    // that exists but fails to open must not pass for a missing one, which would read as Empty.
    MemFs other;
    other.mkdirs("/data");
    other.put("/data/format", bytes_of("2"));
    other.fail = [](MemOp op, const std::filesystem::path&) -> std::optional<std::errc> {
        if (op == MemOp::Open) return std::errc::permission_denied;
        return std::nullopt;
    };
    EXPECT_EQ(format::of("/data", other).kind, Kind::CannotRead);
}

TEST_F(StoreFormat, WriteMakesTheDirectoryAndTheMarkerDurably) {
    ASSERT_TRUE(format::write("/a/b/data", ops));
    EXPECT_EQ(ops.content("/a/b/data/format"), bytes_of("2\n"));
    EXPECT_FALSE(ops.exists("/a/b/data/format.tmp"));
    EXPECT_EQ(ops.image().content("/a/b/data/format"), bytes_of("2\n"));
    EXPECT_EQ(format::of("/a/b/data", ops).kind, Kind::Current);
    // Set last, because the hook stays in place and would fail every later write through ops.
    ops.fail = [](MemOp op, const std::filesystem::path&) -> std::optional<std::errc> {
        if (op == MemOp::Write) return std::errc::no_space_on_device;
        return std::nullopt;
    };
    EXPECT_FALSE(format::write("/x", ops));
}

}  // namespace
