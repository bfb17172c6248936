// Confirming moves and saying they were seen, on a running hub with a group
// of its own ("Tea"): what each refuses before the core is asked, and that
// saying a move was seen twice writes the group's notes once while the
// change counter rises both times.

#include <gtest/gtest.h>

#include "interface/reference.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace groups_move_requests_test {

namespace groups = velkarond::groups;
using Bytes = groups::Bytes;
using groups::Ref;

// Sends move requests to a live hub that holds one group, made afresh by SetUp for each test.
// Refusals are compared by their full sentence, and the group's heads must stay the same
// throughout the confirming test. Marking a move as seen is followed through the notes instead:
// their write number, the flag in memory and the file on disk. The hub's change counter is read
// before a call and must be higher after it, even where nothing was written.
class GroupsMoveRequests : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        if (HasFatalFailure()) return;
        auto made = groups::create(*hub, "Tea", {}, false);
        ASSERT_TRUE(made) << made.error().message();
        tea = made->id;
    }
    static std::string repeated(std::string_view part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += part;
        return out;
    }
    static Ref by_id(const Key32& id) { return Ref(Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())}); }
    // How many times the group's notes were written so far.
    std::uint64_t notes_written() {
        // The core is held first, to keep the holder in place, and the lock of its saved notes
        // second. The number is copied out before both are released in reverse order.
        auto core = hub->core();
        const auto& holder = core->holders.at(tea);
        std::lock_guard hold(holder.notes_saved->lock);
        return holder.notes_saved->number;
    }

    Key32 tea{};
};

TEST_F(GroupsMoveRequests, ConfirmingRefusesWhatNamesNoMoveBeforeTheCoreIsAsked) {
    const Bytes whole(tea.begin(), tea.end());
    // One byte under and one byte over the 32 of a group id, so both sides of the length check are
    // tried.
    const Bytes short_one(31, 0xab);
    const Bytes long_one(33, 0x0c);
    Key32 nowhere{};
    nowhere.fill(0x5e);
    struct Case {
        const char* what;
        Ref group;
        std::vector<Bytes> moves;
        std::vector<Bytes> to;
        std::string refusal;
    };
    // Some rows break more than one rule and so fix the order of the checks: with no moves and one
    // `to` the counts differ as well, yet the missing moves are what is reported. An empty `to` is
    // accepted beside two moves, since that row gets as far as the 31-byte id. The sentence quotes
    // the faulty id, not the good one before it.
    const Case cases[] = {
        {"a group not held", by_id(nowhere), {whole}, {}, "there is no group " + velkaron_interface::hex(nowhere)},
        {"no moves", by_id(tea), {}, {}, "say which moves the person saw (moves: the groups to_confirm gives)"},
        {"no moves, with a to", by_id(tea), {}, {whole}, "say which moves the person saw (moves: the groups to_confirm gives)"},
        {"two moves and one to", by_id(tea), {whole, whole}, {whole},
         "to names where each move went, one for each of moves"},
        {"a move of 31 bytes", by_id(tea), {whole, short_one}, {}, "a move is a group id in hex: " + repeated("ab", 31)},
        {"a to of 33 bytes", by_id(tea), {whole}, {long_one}, "a move is a group id in hex: " + repeated("0c", 33)},
    };
    const auto heads = hub->core()->heads(tea);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = groups::confirm_move(*hub, c.group, c.moves, c.to);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), c.refusal);
    }
    EXPECT_EQ(hub->core()->heads(tea), heads) << "nothing was written";

    // A move the person names that is not waiting keeps nothing, and says so.
    const auto before = hub->changes.get();
    // The group's own id is well formed, so it passes the checks above, but no move waits under
    // it. That is a success with a count of 0 and not a refusal.
    const std::vector<Bytes> seen{whole};
    const auto kept = groups::confirm_move(*hub, by_id(tea), seen, {});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, 0u);
    EXPECT_GT(hub->changes.get(), before);
    EXPECT_EQ(hub->core()->heads(tea), heads);
}

TEST_F(GroupsMoveRequests, SeeingAMoveTwiceWritesTheNotesOnceAndTellsBothTimes) {
    Key32 nowhere{};
    nowhere.fill(0x5e);
    const auto unknown = groups::moved_seen(*hub, by_id(nowhere));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "there is no group " + velkaron_interface::hex(nowhere));

    const auto written = notes_written();
    auto before = hub->changes.get();
    ASSERT_TRUE(groups::moved_seen(*hub, Ref(Ref::Name{"Tea"})));
    EXPECT_GT(hub->changes.get(), before);
    EXPECT_TRUE(hub->core()->holders.at(tea).notes.moved_seen);
    EXPECT_GT(notes_written(), written) << "the mark is written with the notes";
    const auto notes = velkarond::core::Holder::dir(paths, tea) / "succession.json";
    ASSERT_TRUE(std::filesystem::exists(notes));

    // Read after the first call, so the write that call made is already counted and any later rise
    // would come from the second one.
    const auto once = notes_written();
    before = hub->changes.get();
    ASSERT_TRUE(groups::moved_seen(*hub, by_id(tea)));
    EXPECT_GT(hub->changes.get(), before) << "the client is told again";
    EXPECT_EQ(notes_written(), once) << "nothing written the second time";
    EXPECT_TRUE(hub->core()->holders.at(tea).notes.moved_seen);
}

}  // namespace groups_move_requests_test
