// The group list read from a core: the time of a group's last message is
// never later than now, and the groups come newest message first.

#include "velkarond/groups/views.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/tests/core_succession_world.hpp"

namespace groups_listed_test {

namespace groups = velkarond::groups;

class GroupsListed : public Handing {
  protected:
    // A group of mine with my member node and one message written at `time`.
    Written talk(const char* name, std::uint64_t time) {
        Written w = shared(me, 4, {&me}, group::genesis_ops(me.id(), name));
        know(w, {&me});
        const auto conversation = relationship::the_conversation(w.made.space);
        if (!conversation) std::abort();
        write(w, me, {group::create_member(me.id(), "Me", true)});
        write(w, me, {relationship::create_message(*conversation, std::string("in ") + name)}, time);
        return w;
    }
};

TEST_F(GroupsListed, ALastMessageStampedLaterThanNowShowsNowAndAnEarlierOneItsOwnTime) {
    constexpr std::uint64_t LONG_AGO = 1'000'000;
    // About the year 2096: later than any clock this runs under.
    constexpr std::uint64_t AHEAD = 4'000'000'000'000;
    Written past = talk("Past", LONG_AGO);
    Written ahead = talk("Ahead", AHEAD);
    DataDevice d = device_of(me, {&past, &ahead});

    const auto before = velkarond::core::now_ms();
    const auto lists = groups::list_of(*d);
    const auto after = velkarond::core::now_ms();
    ASSERT_EQ(lists.groups.size(), 2u);
    const auto& first = lists.groups[0];
    const auto& second = lists.groups[1];
    EXPECT_EQ(first.group, ahead.id()) << "now is newer than long ago";
    ASSERT_TRUE(first.last && first.last->time);
    EXPECT_GE(*first.last->time, before);
    EXPECT_LE(*first.last->time, after) << "a time ahead of the clock shows as now";
    EXPECT_EQ(first.last->text, "in Ahead");
    EXPECT_TRUE(first.last->mine);
    EXPECT_EQ(first.last->from, "You");
    EXPECT_EQ(second.group, past.id());
    ASSERT_TRUE(second.last && second.last->time);
    EXPECT_EQ(*second.last->time, LONG_AGO) << "a time already past stays as written";
}

}  // namespace groups_listed_test
