// The clipboard's checks of received records, the newest-wins rule, the ten
// minutes a clip is offered, and copying and taking on a hub.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "encoding/value.hpp"
#include "velkarond/clipboard/clipboard.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace clipboard = velkarond::clipboard;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// The remaining bytes are zero. The two keys just have to differ, so that a record can name an
// account that isn't this device's.
constexpr clipboard::Key32 ACCOUNT{1, 2, 3};
constexpr clipboard::Key32 OTHER{9, 9, 9};
// Milliseconds. A fixed time lets the cases state exact results, with no clock involved.
constexpr std::uint64_t NOW = 1'700'000'000'000;

// Builds the record as it arrives from another device: field 0 the format name, 1 the account, 2
// the text as bytes, 3 the time in milliseconds. Without `at`, field 3 is left out altogether
// rather than set to zero.
Value record_with(const clipboard::Key32& account, velkaron_encoding::value::Bytes text,
                  std::optional<std::uint64_t> at) {
    Record r = Record().with(0, Value(clipboard::draft_name())).with(1, Value(account)).with(2, Value(std::move(text)));
    if (at) r = std::move(r).with(3, Value(*at));
    return Value(std::move(r));
}

velkaron_encoding::value::Bytes bytes_of(std::size_t n, char c = 'x') { return velkaron_encoding::value::Bytes(n, static_cast<std::uint8_t>(c)); }

struct Case {
    const char* name;
    Value value;
    std::optional<std::uint64_t> at;  // none: refused
};

TEST(ClipboardTable, ReceivedRecords) {
    // The limit of 65,536 bytes is inclusive, so one byte more is refused. A time in the future is
    // pulled back to now: a clip stamped 3,600,000 ms ahead would otherwise beat everything copied
    // during the next hour. A missing time also becomes now, while text sent as a text value
    // instead of bytes is refused.
    const Case cases[] = {
        {"65,536 bytes", record_with(ACCOUNT, bytes_of(65536), NOW - 5), NOW - 5},
        {"65,537 bytes", record_with(ACCOUNT, bytes_of(65537), NOW - 5), std::nullopt},
        {"another account", record_with(OTHER, bytes_of(3), NOW - 5), std::nullopt},
        {"invalid UTF-8", record_with(ACCOUNT, {0x61, 0xff, 0x62}, NOW - 5), std::nullopt},
        {"an hour ahead", record_with(ACCOUNT, bytes_of(3), NOW + 3'600'000), NOW},
        {"no time", record_with(ACCOUNT, bytes_of(3), std::nullopt), NOW},
        {"not a record", Value(clipboard::draft_name()), std::nullopt},
        {"text as text", Value(Record().with(0, Value(clipboard::draft_name())).with(1, Value(ACCOUNT)).with(2, Value("hi"))),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = clipboard::received(c.value, ACCOUNT, "Phone", NOW);
        // Stops at the first case where acceptance is wrong, since reading `got` below needs both
        // sides to agree.
        ASSERT_EQ(got.has_value(), c.at.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->at, *c.at) << c.name;
        EXPECT_EQ(got->from, "Phone") << c.name;
        EXPECT_FALSE(got->here) << c.name;
    }
    // A device without an account space takes nothing.
    EXPECT_FALSE(clipboard::received(record_with(ACCOUNT, bytes_of(3), NOW), std::nullopt, "Phone", NOW));
    // `is_clip` only recognises the kind of record by field 0. This one passes with a foreign
    // account, no text and no time, so the real checks remain with `received`.
    EXPECT_TRUE(clipboard::is_clip(record_with(OTHER, {}, std::nullopt)));
    EXPECT_FALSE(clipboard::is_clip(Value(Record().with(0, Value(OTHER)))));
}

// An offer is taken when its time is equal to or later than that of the held clip. All times are
// passed in, so the ages and the ten-minute limit can be checked to the millisecond.
TEST(ClipboardTable, NewestWinsAndTenMinutes) {
    clipboard::Board board;
    board.put({"mine", "Desk", NOW, true});
    // A received clip with an equal time replaces one copied here.
    EXPECT_TRUE(board.offer({"theirs", "Phone", NOW, false}));
    // The age is given in whole seconds, rounded down: 1500 ms shows as 1.
    EXPECT_EQ(clipboard::shown(board.held(), NOW + 1500), (clipboard::Pasted{"theirs", "Phone", 1, false}));
    EXPECT_FALSE(board.offer({"older", "Phone", NOW - 1, false}));
    EXPECT_TRUE(board.offer({"again", "Tablet", NOW, false}));
    EXPECT_EQ(board.held()->text, "again");

    // The last offered moment is exactly `offered_ms` after the copy, and one millisecond later
    // the clip is no longer shown.
    EXPECT_TRUE(clipboard::shown(board.held(), NOW + clipboard::offered_ms));
    EXPECT_FALSE(clipboard::shown(board.held(), NOW + clipboard::offered_ms + 1));
    // The clip stays held; a newer one is offered again.
    EXPECT_TRUE(board.held());
    EXPECT_TRUE(board.offer({"newer", "Phone", NOW + clipboard::offered_ms, false}));
    EXPECT_TRUE(clipboard::shown(board.held(), NOW + clipboard::offered_ms + 1));
    // A time ahead of the clock shows as age 0.
    EXPECT_EQ(clipboard::shown(clipboard::Clip{"t", "f", NOW + 10, true}, NOW)->seconds, 0u);
}

// Gives the hub tests a suite name of their own while using the `StoreHub` set-up unchanged.
class ClipboardHub : public StoreHub {};

TEST_F(ClipboardHub, CopyRefusalsAndPaste) {
    const auto copy = [&](std::string text) { return runtime.handle().block_on(clipboard::copy(hub, std::move(text))); };
    auto empty = copy("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "nothing to copy");
    auto big = copy(std::string(65537, 'a'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "too much for the clipboard: 64 KiB at most; share a file instead");
    // Neither refused copy may leave anything on the board.
    EXPECT_FALSE(clipboard::paste(*hub));

    // Exactly 64 KiB is accepted, the same inclusive limit that received records have.
    auto copied = copy(std::string(65536, 'a'));
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, 0u);
    const auto pasted = clipboard::paste(*hub);
    ASSERT_TRUE(pasted);
    // `here` tells a clip copied on this device from one received, for which it is false.
    EXPECT_TRUE(pasted->here);
    EXPECT_EQ(pasted->from, "Desk");
    EXPECT_EQ(pasted->seconds, 0u);
    EXPECT_EQ(pasted->text.size(), 65536u);
}

// Starts its own daemon in an empty folder, so that no account exists. The text itself is fine,
// which leaves the missing owner as the reason for the refusal.
TEST(ClipboardTable, NobodysDeviceCannotCopy) {
    TempDir dir;
    auto paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "clip-test"};
    auto lock = velkarond::daemon::Daemon::take(paths);
    ASSERT_TRUE(lock);
    auto config = velkarond::config::Config::defaults();
    // Port 0 lets the system choose a free port, so test runs side by side don't clash.
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    // Kept off through a reload of the settings file, which names none.
    config.this_run.no_mount = true;
    auto hub = runtime.handle().block_on(velkarond::daemon::Daemon::start_holding(paths, config, std::move(*lock)));
    ASSERT_TRUE(hub);
    auto copied = runtime.handle().block_on(clipboard::copy(*hub, "hello"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "this device belongs to nobody yet");
    (*hub)->endpoint.close();
    // The hub is let go after its endpoint has closed and before the runtime it was started on
    // shuts down.
    hub->reset();
    runtime.shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
