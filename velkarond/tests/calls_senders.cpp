// The senders of a call on one running hub, with no peer: what each lets
// through is seen in the entry's counters and the call's stored state.

#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/senders.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace calls_senders_test {

namespace calls = velkarond::calls;

// The counters move even though no link exists to carry anything, so a changed counter shows that
// a sender let its input through, and an unchanged one that it was dropped.
class CallsSenders : public ControlHub {
  protected:
    void SetUp() override {
        ControlHub::SetUp();
        if (HasFatalFailure()) return;
        id.fill(4);
        group.fill(5);
    }
    // A live group call this hub takes part in, with no links.
    void group_call() {
        auto call = calls::Call::make(id, group, "Walk", group, calls::State::live, std::nullopt);
        // Call::make yields a one-to-one call; this flag is what makes it a group call.
        call.group = true;
        calls::lock(*hub->calls, [&](auto& slot) { slot = std::move(call); });
        const auto own = velkarond::mesh::voice_of(hub->keys->device.signing.public_key());
        calls::groups(*hub->calls, [&](calls::GroupTable& t) {
            // The entry goes in under the same id as the call in the slot, and holds the own voice
            // that the camera test later looks up through tree.own.
            t.insert_or_assign(id, calls::new_group(*hub->calls, id, group, own, false));
        });
    }
    // Returns a copy, so earlier and later values can be compared. It throws if group_call has not
    // run, since the entry is then absent.
    calls::Counters counters() {
        return calls::groups(*hub->calls, [&](calls::GroupTable& t) { return t.at(id).counters; });
    }

    calls::CallId id{};
    calls::Key32 group{};
};

TEST_F(CallsSenders, GroupVoiceAndPicturesGoOnlyWithinTheirLimits) {
    group_call();
    struct Case {
        const char* what;
        std::size_t voice;
        bool counted;
    };
    // Voice passes from 1 to 1064 bytes; zero and 1065 fall just outside on either side and leave
    // the counter as it was.
    for (const auto& c : {Case{"empty voice", 0, false}, Case{"1064 bytes", 1064, true},
                          Case{"1065 bytes", 1065, false}, Case{"one byte", 1, true}}) {
        const auto before = counters().voice;
        calls::send_audio(*hub, Bytes(c.voice, 1));
        EXPECT_EQ(before + (c.counted ? 1 : 0), counters().voice) << c.what;
    }
    // A group picture nobody asked for, or with a level other than 1 and 2, moves nothing.
    const auto before = counters();
    // Level 2 is a valid one, yet it is dropped too, because nobody has asked for the picture. The
    // missing level, 0 and 3 are dropped for the level itself.
    for (auto level : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0}, std::optional<std::uint8_t>{2},
                       std::optional<std::uint8_t>{3}})
        calls::send_frame(*hub, calls::video(), Bytes(10, 2), level);
    // The whole set of counters is compared, so a picture counted in the wrong place would show up
    // too.
    EXPECT_EQ(before, counters());
}

TEST_F(CallsSenders, TheCameraIsSentWhenOnOrForcedAndCountsFromTheClock) {
    group_call();
    const auto first = counters().camera;
    // The counter starts from a clock-based number taken when the entry was made, so it cannot be
    // above one taken now.
    EXPECT_LE(first, velkarond::mesh::first_number());
    calls::send_camera(*hub, false);
    EXPECT_EQ(first, counters().camera) << "camera off and not forced: nothing sent";
    calls::send_camera(*hub, true);
    EXPECT_EQ(first + 1, counters().camera);
    // With the camera on, a send that is not forced goes out as well.
    calls::lock(*hub->calls, [&](auto& slot) { slot->camera = true; });
    calls::send_camera(*hub, false);
    EXPECT_EQ(first + 2, counters().camera);
    const auto stored = calls::groups(*hub->calls, [&](calls::GroupTable& t) {
        const auto& e = t.at(id);
        return e.cameras.at(*e.tree.own);
    });
    // The counter in counters() is the next one to use. The forced send used first and left first
    // + 1; the second used first + 1 and left first + 2, so the stored value trails by one.
    EXPECT_EQ(first + 1, stored.counter) << "the own entry holds the counter last sent";
    EXPECT_TRUE(stored.said_on);
}

TEST_F(CallsSenders, AViewportIsKeptOnlyWithACall) {
    calls::set_viewport(*hub, 640, 480);
    // Without a call the viewport is dropped, and asking must not create a call to hold it.
    EXPECT_FALSE(calls::lock(*hub->calls, [](const auto& slot) { return slot.has_value(); }));
    group_call();
    const auto before = counters().viewport;
    calls::set_viewport(*hub, 640, 480);
    EXPECT_EQ(before + 1, counters().viewport) << "stored and sent";
    EXPECT_EQ((std::pair<std::uint16_t, std::uint16_t>{640, 480}),
              calls::lock(*hub->calls, [](const auto& slot) { return *slot->viewport; }));
}

TEST(CallsMediaRecords, CarryMediaCapsAndRefusesText) {
    velkaron_encoding::value::Record r;
    r.insert(1, velkaron_encoding::value::Value(std::uint64_t{300}));
    r.insert(2, velkaron_encoding::value::Value(std::string("two")));
    r.insert(3, velkaron_encoding::value::Value(std::uint64_t{2}));
    // A number above one byte is capped, so 300 reads as 255 and does not wrap to 44. Text and a
    // missing key both read as nothing, while 2 passes unchanged.
    EXPECT_EQ(255, calls::carry_media(r, 1));
    EXPECT_FALSE(calls::carry_media(r, 2));
    EXPECT_EQ(2, calls::carry_media(r, 3));
    EXPECT_FALSE(calls::carry_media(r, 4));
}

}  // namespace calls_senders_test
