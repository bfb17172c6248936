// guarding.json as written and as read: the fixed member order, the
// reading of damaged files as empty, and what the clock decides.

#include <gtest/gtest.h>

#include "velkarond/guardians/seen.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace guardians_seen {

using namespace velkarond::guardians;

// Pins the text form of a Seen record through write_seen and read_seen, then the replaceable clock
// behind now and now_or_zero. The golden tests compare whole strings, so a changed space, comma or
// member order fails them. The reading cases compare whole records, where an empty Seen is the
// answer to a text that is refused. The two 64-character keys sort a before b, which lets the
// expected texts show the order of writing.
const std::string hex_a(64, 'a');
const std::string hex_b(64, 'b');

TEST(GuardiansSeen, EmptyRecordGoldenBytes) {
    EXPECT_EQ(write_seen({}),
              "{\n"
              "  \"threshold\": {},\n"
              "  \"first\": {},\n"
              "  \"named\": [],\n"
              "  \"no_longer\": {},\n"
              "  \"held\": []\n"
              "}");
}

TEST(GuardiansSeen, FullRecordGoldenBytes) {
    Seen seen;
    seen.threshold[hex_b] = 7;
    // The b key goes in before the a key, while the expected text lists a first: the order written
    // follows the keys, not the insertions.
    seen.first[hex_b] = 5;
    seen.first[hex_a] = 3;
    seen.named.insert(hex_b + ":" + hex_a);
    seen.named.insert(hex_a + ":" + hex_b);
    seen.no_longer[hex_a] = 9;
    seen.held.insert(hex_a + ":" + hex_b);
    const std::string written = write_seen(seen);
    EXPECT_EQ(written,
              "{\n"
              "  \"threshold\": {\n"
              "    \"" + hex_b + "\": 7\n"
              "  },\n"
              "  \"first\": {\n"
              "    \"" + hex_a + "\": 3,\n"
              "    \"" + hex_b + "\": 5\n"
              "  },\n"
              "  \"named\": [\n"
              "    \"" + hex_a + ":" + hex_b + "\",\n"
              "    \"" + hex_b + ":" + hex_a + "\"\n"
              "  ],\n"
              "  \"no_longer\": {\n"
              "    \"" + hex_a + "\": 9\n"
              "  },\n"
              "  \"held\": [\n"
              "    \"" + hex_a + ":" + hex_b + "\"\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read_seen(written), seen);
    EXPECT_EQ(write_seen(read_seen(written)), written);
}

TEST(GuardiansSeen, ReadingCases) {
    // The key "x" is no 64-digit id, yet it is kept: reading does not check the shape of keys.
    Seen only_first;
    only_first.first["x"] = 1;
    Seen odd_key;
    odd_key.no_longer[std::string(63, 'c')] = 4;
    // One flaw empties the whole record rather than the member it is in. A repeated "first" gives
    // neither 1 nor 2, and a "first" without a "threshold" beside it is dropped too.
    const std::pair<const char*, Seen> cases[] = {
        {R"({"threshold": {}})", Seen{}},
        {R"({})", Seen{}},
        {R"({"first": {"x": 1}})", Seen{}},
        {R"({"threshold": {}, "first": {"x": 1}})", only_first},
        {R"({"threshold": {}, "first": {"x": 1}, "first": {"x": 2}})", Seen{}},
        {R"({"threshold": {}, "first": {"x": 1, "x": 2}})", Seen{}},
        {R"({"threshold": {}, "first": {"x": -1}})", Seen{}},
        {R"({"threshold": {}, "named": [1]})", Seen{}},
        {R"({"threshold": []})", Seen{}},
        {R"([])", Seen{}},
        {R"(not json)", Seen{}},
        {R"({"threshold": {}, "no_longer": {"ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc": 4}})",
         odd_key},
    };
    for (const auto& [text, seen] : cases) EXPECT_EQ(read_seen(text), seen) << text;
}

TEST(GuardiansSeen, TheClockBefore1970ReadsNone) {
    // A clock without a reading stays nullopt in now and becomes 0 in now_or_zero.
    set_clock([] { return std::optional<std::uint64_t>{}; });
    EXPECT_EQ(now(), std::nullopt);
    EXPECT_EQ(now_or_zero(), 0u);
    set_clock([] { return std::optional<std::uint64_t>{42}; });
    EXPECT_EQ(now(), 42u);
    // An empty function takes the fixed 42 away again; left in place, it would be the time for
    // later tests of the process.
    set_clock({});
    EXPECT_GT(now_or_zero(), 1'600'000'000'000u);
}

}  // namespace guardians_seen

}  // namespace
