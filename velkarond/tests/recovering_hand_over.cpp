// The give exchange over a scripted device: what it holds, what it is sent
// (one object a message), wants of at most 256 ids, the replies that end it
// (not a sync message, more objects than asked for), and a device that
// never takes them.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "velkarond/tests/give_line_double.hpp"

namespace {

namespace recovering_hand_over {

namespace recovering = velkarond::recovering;
using give_double::Device;
using give_double::ScriptedLine;
using give_double::Seen;

Key32 give_space() {
    Key32 k{};
    k.fill(0x5e);
    return k;
}

// The exchange over a line to `device`, run to its end on a context of its own.
std::expected<void, velkarond::Error> given(const std::shared_ptr<Device>& device, const std::shared_ptr<Seen>& seen,
                                            const std::map<Key32, Bytes>& objects, int attempts = 5) {
    // Runs on the calling thread. The coroutine refers to these locals, so they must live until
    // `run` returns.
    asio::io_context context;
    std::optional<std::expected<void, velkarond::Error>> out;
    ScriptedLine line(device, seen);
    const auto ids = give_double::ids_of(objects);
    const auto stored = give_double::stored_in(objects);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            out = co_await recovering::give(line, give_space(), ids, stored, std::chrono::milliseconds(0), attempts);
        },
        asio::detached);
    context.run();
    // `out` stays empty if the coroutine threw, since `detached` drops the exception, or if it was
    // left suspended with no work pending. The caller then gets an error instead of reading an
    // empty optional.
    if (!out) return std::unexpected(velkarond::Error("the exchange did not end"));
    return *out;
}

TEST(RecoveringGive, ADeviceHoldingEverythingIsSentNothing) {
    const auto objects = give_double::sealed_objects(600);
    auto device = std::make_shared<Device>();
    device->holds = objects;
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(given(device, seen, objects));
    // The 600 ids make wants of 256, 256 and 88. Nothing is missing, so one pass over them is
    // enough and no second one shows up in `wants`.
    EXPECT_EQ(seen->sends.load(), 0);
    // The answering side answers 256 ids of a want: no want asks for more.
    EXPECT_EQ(seen->wants, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(seen->opens.load(), 3) << "a stream for each want";
}

TEST(RecoveringGive, WhatIsMissingGoesOneObjectAMessageUntilTheDeviceHoldsIt) {
    const auto objects = give_double::sealed_objects(300);
    // Keys in a map are distinct, so each insert adds one and the loop stops at exactly 100 of the
    // 300.
    auto device = std::make_shared<Device>();
    // It holds the first 100, and one object the space does not hold.
    for (auto it = objects.begin(); device->holds.size() < 100; ++it) device->holds.insert(*it);
    // This extra object brings the device to 101, yet it must not lower the number sent: 300 less
    // the 100 shared ones is still 200.
    device->holds.insert(*give_double::sealed_objects(1, 5000).begin());
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(given(device, seen, objects));
    EXPECT_EQ(seen->sends.load(), 200);
    EXPECT_EQ(seen->most_per_send, 1u);
    // The first pass asks for 256 and 44 ids and leads to the 200 sends. The second asks for the
    // same ids again and finds them held, which ends the exchange well before the five attempts
    // are used up.
    EXPECT_EQ(seen->wants, (std::vector<std::size_t>{256, 44, 256, 44})) << "two attempts";
}

TEST(RecoveringGive, IdsWhoseBytesAreNotStoredArePassedOver) {
    auto objects = give_double::sealed_objects(10);
    const auto ids = give_double::ids_of(objects);
    // The space names 10 ids, the store gives the bytes of 4.
    std::map<Key32, Bytes> stored_part;
    for (std::size_t i = 0; i < 4; ++i) stored_part.insert(*objects.find(ids[i]));
    auto device = std::make_shared<Device>();
    auto seen = std::make_shared<Seen>();
    // The exchange is set up here and not through `given`, which takes the ids and the stored
    // bytes from the same map; this case needs them to differ.
    asio::io_context context;
    std::optional<std::expected<void, velkarond::Error>> out;
    ScriptedLine line(device, seen);
    const auto stored = give_double::stored_in(stored_part);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            out = co_await recovering::give(line, give_space(), ids, stored, std::chrono::milliseconds(0), 5);
        },
        asio::detached);
    context.run();
    ASSERT_TRUE(out && *out);
    // Only the 4 objects with bytes are sent, once each. The other 6 ids neither fail the exchange
    // nor keep it going until the attempts run out.
    EXPECT_EQ(seen->sends.load(), 4);
}

// One row of the table below: `script` changes a fresh device before the exchange begins,
// `objects` is how many the space names, and `error` must match the message exactly.
struct Ending {
    const char* name;
    std::function<void(Device&)> script;
    std::size_t objects;
    const char* error;
};

TEST(RecoveringGive, RepliesAndDevicesThatEndTheExchange) {
    // The first two rows go just past the bound: 11 unasked objects against a want of 10, and 301
    // against 300 ids, which are split into wants of 256 and 44. The last two need no surplus: one
    // device refuses what it is sent, the other gives no stream.
    const std::vector<Ending> endings = {
        {"more objects than the want asked for", [](Device& d) { d.unasked = 11; }, 10,
         "that device sent more objects than were asked for"},
        {"one more than asked, all unasked", [](Device& d) { d.unasked = 301; }, 300,
         "that device sent more objects than were asked for"},
        {"a device that never takes them", [](Device& d) { d.takes = false; }, 10, "that device did not take them"},
        {"no stream opens", [](Device& d) { d.unreachable = true; }, 10, "the session is closed"},
    };
    for (const auto& e : endings) {
        const auto objects = give_double::sealed_objects(e.objects);
        auto device = std::make_shared<Device>();
        e.script(*device);
        auto seen = std::make_shared<Seen>();
        // Three attempts bound the row whose device never takes anything; without a limit on
        // attempts it would have no end.
        const auto done = given(device, seen, objects, 3);
        // A row that wrongly succeeds stops the whole test here, because reading `error()` of a
        // success is not allowed. The name tells which row it was.
        ASSERT_FALSE(done) << e.name;
        EXPECT_EQ(done.error().message(), e.error) << e.name;
    }
}

TEST(RecoveringGive, ObjectsNobodyAskedForNeverCountAsHeld) {
    // As many unasked objects as the want asked for: within the bound, and
    // none of them makes an asked id count as held.
    const auto objects = give_double::sealed_objects(8);
    auto device = std::make_shared<Device>();
    device->unasked = 8;
    // The device keeps nothing it is sent, so only a wrong count of the 8 unasked objects could
    // make the asked ids look held.
    device->takes = false;
    auto seen = std::make_shared<Seen>();
    const auto done = given(device, seen, objects, 2);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "that device did not take them");
    // 8 objects at 2 attempts make 16. Had an unasked object counted as held, the second attempt
    // would have sent fewer or the exchange would have succeeded.
    EXPECT_EQ(seen->sends.load(), 16) << "every object, at each of the two attempts";
}

TEST(RecoveringGive, AValueThatIsNoSyncMessageEndsIt) {
    // A line that accepts whatever is done to it, so the value from `receive` is the only thing
    // that can make the exchange fail.
    class Odd final : public recovering::GiveLine {
      public:
        std::expected<void, velkarond::Error> open() override { return {}; }
        asio::awaitable<std::expected<void, velkarond::Error>> send(const velkaron_sync::message::Message&) override {
            co_return std::expected<void, velkarond::Error>{};
        }
        void finish() override {}
        asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, velkarond::Error>> receive()
            override {
            // A bare integer is a valid encoded value but has no form of a sync message. It is
            // returned on each call, so asking again would not help.
            co_return std::optional(velkaron_encoding::value::Value(std::uint64_t{7}));
        }
        asio::awaitable<std::expected<void, velkarond::Error>> send_objects(Key32, std::vector<Bytes>) override {
            co_return std::expected<void, velkarond::Error>{};
        }
    };
    const auto objects = give_double::sealed_objects(3);
    const auto ids = give_double::ids_of(objects);
    const auto stored = give_double::stored_in(objects);
    Odd line;
    asio::io_context context;
    std::optional<std::expected<void, velkarond::Error>> out;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            out = co_await recovering::give(line, give_space(), ids, stored, std::chrono::milliseconds(0), 3);
        },
        asio::detached);
    context.run();
    // Checked before the result is read: an empty `out` would mean that the exchange never
    // finished, which is not the same as ending with an error.
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);
}

}  // namespace recovering_hand_over

}  // namespace
