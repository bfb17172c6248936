// A recovered device asking the contacts it meets for its own spaces, and
// making again the group offers it owes them: alice recovered on hub A,
// her contact bob on hub B.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/group.hpp"
#include "velkarond/recovering/asking.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace recovering_asking {

namespace recovering = velkarond::recovering;
using recovering::Recovered;
using velkaron_encoding::text::hex;

constexpr std::uint64_t DAY_MS = 86'400'000;

class RecoveringAsking : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        // A recovered device lacks the group until a contact brings it.
        if (!a_holds_group) std::filesystem::remove_all(velkarond::core::Holder::dir(pa, group_id));
        a = start(pa);
        ASSERT_TRUE(a);
        if (a_holds_group) return;
        // Alice offered the group to bob before she lost her devices.
        auto offered = a->write_and_push(
            relationship->id(), {velkaron_space::group::create_offer(group_id, "Climbers", 4)});
        ASSERT_TRUE(offered) << offered.error().message();
    }

    // Asking lasts a week from the finish, on a device whose recovery removed devices.
    static Recovered asking(std::uint64_t finished_ms) {
        Recovered r;
        r.forgotten = {std::string(64, 'e')};
        r.finished_ms = finished_ms;
        return r;
    }
    void put(const Recovered& r) { ASSERT_TRUE(recovering::write_recovered(pa, r)); }
    Recovered record() const { return recovering::load_recovered(pa).value_or(Recovered{}); }
    Key32 bob_id() const { return bob->log.id(); }

    // The offers of the group (as its id) in alice's relationship with bob, as A holds it.
    std::size_t offers_of(const Key32& space) {
        auto core = a->core();
        const auto* rel = velkarond::core::open_in(core->holders, relationship->id());
        if (!rel) return 0;
        std::size_t n = 0;
        for (const auto& o : velkaron_space::group::offers(rel->state()))
            n += o.space == space ? 1 : 0;
        return n;
    }

    bool a_holds_group = false;
};

class RecoveringAskingOwed : public RecoveringAsking {
  protected:
    void SetUp() override {
        a_holds_group = true;
        RecoveringAsking::SetUp();
    }
};

TEST_F(RecoveringAsking, AsksWithinTheWeekUntilThePeerAnswered) {
    const std::uint64_t now = velkarond::core::now_ms();
    const std::vector<Key32> the_group{group_id};
    struct Case {
        const char* name;
        std::optional<Recovered> record;
        std::optional<std::vector<Key32>> asks;
    };
    Recovered none_forgotten = asking(now);
    none_forgotten.forgotten.clear();
    Recovered no_finish = asking(now);
    no_finish.finished_ms.reset();
    Recovered answered = asking(now);
    answered.answered = {hex(bob_id())};
    Recovered got = asking(now);
    got.got = {hex(group_id)};
    const std::vector<Case> cases = {
        {"no record", std::nullopt, std::nullopt},
        {"nothing forgotten", none_forgotten, std::nullopt},
        {"no finish time", no_finish, std::nullopt},
        {"met eight days after the finish", asking(now - 8 * DAY_MS), std::nullopt},
        {"met just inside the week", asking(now - 7 * DAY_MS + 60'000), the_group},
        {"met right after the finish", asking(now), the_group},
        {"the window's end saturates", asking(std::numeric_limits<std::uint64_t>::max() - 5),
         the_group},
        {"the peer answered already", answered, std::nullopt},
        {"what came is not asked for again", got, std::vector<Key32>{}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(pa.recovered());
        if (c.record) put(*c.record);
        EXPECT_EQ(recovering::asks_of(*a, bob_id()), c.asks) << c.name;
    }
    // Someone who is no contact offers nothing.
    put(asking(now));
    EXPECT_EQ(recovering::asks_of(*a, alice->log.id()), std::vector<Key32>{}) << "not a contact";
}

TEST_F(RecoveringAsking, AskedRecordsWhatCameAndWhetherThePeerAnswered) {
    // No record: nothing is written.
    recovering::asked(*a, bob_id(), std::vector<Key32>{relationship->id()}, true);
    EXPECT_FALSE(std::filesystem::exists(pa.recovered()));

    put(asking(velkarond::core::now_ms()));
    // The relationship is held, the group did not agree: what came is got,
    // and the peer has not answered.
    recovering::asked(*a, bob_id(), std::vector<Key32>{relationship->id(), group_id}, false);
    EXPECT_EQ(record().got, std::vector<std::string>{hex(relationship->id())});
    EXPECT_TRUE(record().answered.empty());
    // All agreed, but the group is still unheld and was not asked: not answered; got holds each
    // once.
    recovering::asked(*a, bob_id(), std::vector<Key32>{relationship->id()}, true);
    EXPECT_EQ(record().got, std::vector<std::string>{hex(relationship->id())});
    EXPECT_TRUE(record().answered.empty());
    // All agreed over everything still unheld: answered, once.
    recovering::asked(*a, bob_id(), std::vector<Key32>{group_id}, true);
    recovering::asked(*a, bob_id(), std::vector<Key32>{group_id}, true);
    EXPECT_EQ(record().answered, std::vector<std::string>{hex(bob_id())});
    EXPECT_EQ(record().got, std::vector<std::string>{hex(relationship->id())});
    EXPECT_EQ(recovering::asks_of(*a, bob_id()), std::nullopt);
}

TEST_F(RecoveringAsking, AnEmptyAskMarksThePeerAnswered) {
    Recovered r = asking(velkarond::core::now_ms());
    r.got = {hex(group_id)};
    put(r);
    const auto asks = recovering::asks_of(*a, bob_id());
    ASSERT_EQ(asks, std::vector<Key32>{});
    recovering::asked(*a, bob_id(), *asks, true);
    EXPECT_EQ(record().answered, std::vector<std::string>{hex(bob_id())});
    EXPECT_EQ(recovering::asks_of(*a, bob_id()), std::nullopt);
}

TEST_F(RecoveringAsking, AContactMetAfterTheFinishBringsTheSpacesItOffers) {
    put(asking(velkarond::core::now_ms()));
    b = start(pb);
    ASSERT_TRUE(b);
    ASSERT_TRUE(connect(*a, *b));
    EXPECT_TRUE(within(30s, [&] {
        const auto r = record();
        return open(*a, group_id) && r.got == std::vector<std::string>{hex(group_id)} &&
               r.answered == std::vector<std::string>{hex(bob_id())};
    })) << recovering::recovered_text(record());
}

TEST_F(RecoveringAskingOwed, OwedOffersAreMadeOnceAndLeaveTheRecord) {
    const Key32 carol{0xCA};
    Recovered r = asking(velkarond::core::now_ms());
    r.owed[hex(group_id)] = {hex(bob_id()), hex(carol), hex(bob_id())};
    r.owed["not a group"] = {hex(bob_id())};
    r.owed[hex(Key32{0x0B})] = {hex(carol)};
    put(r);
    recovering::offer_owed(*a, bob_id());
    EXPECT_EQ(offers_of(group_id), 1u);
    // Both of bob's entries go; the others stay.
    std::map<std::string, std::vector<std::string>> left{{hex(group_id), {hex(carol)}},
                                                         {"not a group", {hex(bob_id())}},
                                                         {hex(Key32{0x0B}), {hex(carol)}}};
    EXPECT_EQ(record().owed, left);
    // Nothing more is owed to bob: no second offer, nothing written.
    const auto before = recovering::recovered_text(record());
    recovering::offer_owed(*a, bob_id());
    EXPECT_EQ(offers_of(group_id), 1u);
    EXPECT_EQ(recovering::recovered_text(record()), before);
}

TEST_F(RecoveringAskingOwed, AnOfferNobodyNeedsAnyMoreLeavesWithoutBeingMade) {
    Recovered r = asking(velkarond::core::now_ms());
    r.owed[hex(group_id)] = {hex(bob_id())};
    put(r);
    // The group went on to a successor bob is not in.
    Key32 successor{};
    {
        auto core = a->core();
        auto done = core->succeed(*a->net->objects, group_id, {});
        ASSERT_TRUE(done) << done.error().message();
        successor = done->successor;
    }
    recovering::offer_owed(*a, bob_id());
    EXPECT_TRUE(record().owed.empty());
    EXPECT_EQ(offers_of(successor), 0u);
    EXPECT_EQ(offers_of(group_id), 0u);
}

TEST_F(RecoveringAskingOwed, AFailedOfferStaysOwed) {
    // Offering to someone who is no contact writes nothing and does not fail.
    EXPECT_TRUE(
        recovering::offer_where_held(*a, group_id, std::vector<Key32>{Key32{0xCA}, bob_id()})
            .empty());
    EXPECT_EQ(offers_of(group_id), 1u);
    // Without the relationship to write the offer into, bob's offer fails and waits.
    a->core()->drop_held(relationship->id());
    EXPECT_EQ(recovering::offer_where_held(*a, group_id, std::vector<Key32>{Key32{0xCA}, bob_id()}),
              std::vector<Key32>{bob_id()});
    Recovered r = asking(velkarond::core::now_ms());
    r.owed[hex(group_id)] = {hex(bob_id())};
    put(r);
    recovering::offer_owed(*a, bob_id());
    EXPECT_EQ(record().owed, r.owed);
}

}  // namespace recovering_asking

}  // namespace
