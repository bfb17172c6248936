// Entries of a removed key wait until another device of their author vouches for them or keeps
// them; and the judge's questions about leaving and membership.

#include "space/validity.hpp"

#include <gtest/gtest.h>

#include "state_support.hpp"

namespace velkaron_space::testing {
namespace {

using validity::Judge;

struct JudgedWithLast {
    TestSpace s;
    Judge j;
    std::vector<Id32> last;  // what the last insert reported

    Id32 put(const SpaceEntry& e) {
        last.clear();
        auto placed = s.graph.insert(e.id(), e.parents(), e);
        if (placed.is_placed())
            for (const Id32& id : placed.ids) {
                auto r = j.arrive(s.graph, id);
                last.insert(last.end(), r.begin(), r.end());
            }
        std::sort(last.begin(), last.end());
        return e.id();
    }
    bool valid(const Id32& id) const { return j.validity().is_valid(id); }
    bool pending(const Id32& id) const { return j.validity().pending.contains(id); }
};

std::vector<Id32> sorted(std::vector<Id32> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

class RemovedKey : public ::testing::Test {
  protected:
    Writer lost = Writer::make(1, 0);
    const Id32 early = id32(1, 0x10);  // the log before the removal
    const Id32 late = id32(1, 0x20);   // and after it
    Writer before = Writer::make(1, 1).citing(id32(1, 0x10));
    Writer after = Writer::make(1, 1).citing(id32(1, 0x20));
    Writer other = Writer::make(2);
    JudgedWithLast s;
    Id32 g, w1, w2;

    void SetUp() override {
        s.j.set_state(s.s.graph, standing(lost.identity, {&lost, &before, &after}));
        s.j.set_state(s.s.graph, standing(other.identity, {&other}));
        g = s.put(s.s.genesis(
            lost, {SpaceOp::add_member(lost.identity, 3), SpaceOp::add_member(other.identity, 2)}));
        w1 = s.put(s.s.make(lost, {g}, {create(state::ROOT, "a")}));
        w2 = s.put(s.s.make(lost, {w1}, {create(state::ROOT, "b")}));
        // The key is removed: its entries wait, and the judge says which ones flipped.
        auto flipped = s.j.set_state(
            s.s.graph, standing(lost.identity, {&lost, &before, &after}, {{&lost, {late}}}));
        EXPECT_EQ(sorted(flipped), sorted({g, w1, w2}));
        for (const Id32& id : {g, w1, w2}) {
            EXPECT_FALSE(s.valid(id));
            EXPECT_TRUE(s.pending(id));
        }
    }
};

TEST_F(RemovedKey, ALaterEntryOfAnotherDeviceCitingAnEarlierHeadVouches) {
    Id32 v = s.put(s.s.make(before, {w2}, {}));
    EXPECT_EQ(s.last, sorted({g, w1, w2, v}));
    for (const Id32& id : {g, w1, w2, v}) EXPECT_TRUE(s.valid(id));
    EXPECT_TRUE(s.j.validity().pending.empty());
}

TEST_F(RemovedKey, VouchersThatDoNotVouch) {
    struct Case {
        const char* what;
        const Writer* by;
        std::vector<Id32> parents;
    };
    Writer lost_late = lost.citing(late);
    std::vector<Case> cases = {
        {"citing a head where the key is removed", &after, {w2}},
        {"concurrent with the waiting entries", &before, {g}},
        {"signed with the removed key", &lost, {w2}},
        {"of another author", &other, {w2}},
        {"the removed key citing later", &lost_late, {w2}},
    };
    for (const Case& c : cases) {
        s.put(s.s.make(*c.by, c.parents, {}));
        EXPECT_TRUE(s.pending(w2)) << c.what;
        EXPECT_FALSE(s.valid(w2)) << c.what;
    }
    // The one that vouched for nothing concurrent still vouches for what it has in its past.
    EXPECT_TRUE(s.pending(w1));
}

TEST_F(RemovedKey, AKeepConfirmsAtOrBeforeItsHeadEvenIfTheHeadComesLater) {
    // A keep naming only w1: w1 and what lies before it count again; w2 still waits.
    Id32 k = s.put(s.s.make(after, {w2}, {SpaceOp::keep(lost.signer(), std::vector<Id32>{w1})}));
    EXPECT_EQ(s.last, sorted({g, w1, k}));
    EXPECT_TRUE(s.valid(w1));
    EXPECT_TRUE(s.valid(g));
    EXPECT_TRUE(s.pending(w2));

    // A keep that names an entry not yet here confirms it when it arrives.
    SpaceEntry w3 = s.s.make(lost, {w2}, {SpaceOp::succeed(id32(9))});
    s.put(s.s.make(after, {w2}, {SpaceOp::keep(lost.signer(), std::vector<Id32>{w3.id()})}));
    EXPECT_TRUE(s.pending(w2));
    s.put(w3);
    EXPECT_TRUE(s.valid(w2));
    EXPECT_TRUE(s.j.info(w3.id())->counted);  // kept, though it carries a succeed
    EXPECT_FALSE(s.pending(w3.id()));

    // A keep signed with the very key it names confirms nothing.
    SpaceEntry w4 = s.s.make(lost, {w3.id()}, {});
    s.put(w4);
    s.put(s.s.make(lost, {w4.id()}, {SpaceOp::keep(lost.signer(), std::vector<Id32>{w4.id()})}));
    EXPECT_TRUE(s.pending(w4.id()));
}

TEST_F(RemovedKey, ManyWaitingEntriesGiveWhatPairwiseChecksGive) {
    std::vector<Id32> chain{w2};
    for (int i = 0; i < 20; ++i) chain.push_back(s.put(s.s.make(lost, {chain.back()}, {})));
    Id32 side = s.put(s.s.make(lost, {g}, {}));  // not in the voucher's past
    s.put(s.s.make(before, {chain.back()}, {}));
    for (const Id32& id : chain) EXPECT_TRUE(s.valid(id));
    EXPECT_TRUE(s.pending(side));
    // A new state that no longer has the key in effect at its head takes it out of pending.
    s.j.set_state(s.s.graph, standing(lost.identity, {&before, &after}, {{&lost, {late}}}));
    EXPECT_FALSE(s.pending(side));
    EXPECT_FALSE(s.valid(g));
    EXPECT_TRUE(s.j.validity().members.empty());
}

TEST(JudgeQueries, LeavingAddingAndAccepting) {
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    Writer c = Writer::make(3);
    JudgedWithLast s;
    for (const Writer* w : {&a, &b, &c}) s.j.set_state(s.s.graph, standing(w->identity, {w}));
    // Before the genesis nothing is known.
    EXPECT_FALSE(s.j.closes(s.s.graph, {}));
    EXPECT_EQ(s.j.successor(s.s.graph), std::nullopt);
    EXPECT_EQ(s.j.validity().role_of(a.identity), std::nullopt);

    Id32 g = s.put(
        s.s.genesis(a, {SpaceOp::add_member(a.identity, 3), SpaceOp::add_member(b.identity, 1)}));
    Id32 add_c = s.put(s.s.make(a, {g}, {SpaceOp::add_member(c.identity, 1)}));
    EXPECT_FALSE(s.j.accepted(s.s.graph, c.identity));
    Id32 leave = s.put(s.s.make(c, {add_c}, {SpaceOp::leave()}));
    EXPECT_TRUE(s.j.has_left(s.s.graph, c.identity));
    EXPECT_FALSE(s.j.accepted(s.s.graph, c.identity));
    EXPECT_EQ(s.j.validity().role_of(c.identity), 1u);  // leaving keeps the role
    Id32 concurrent = s.put(s.s.make(a, {add_c}, {SpaceOp::add_member(c.identity, 1)}));
    EXPECT_TRUE(s.j.has_left(s.s.graph, c.identity));
    Id32 again = s.put(s.s.make(a, {leave, concurrent}, {SpaceOp::add_member(c.identity, 1)}));
    EXPECT_FALSE(s.j.has_left(s.s.graph, c.identity));
    s.put(s.s.make(c, {again}, {}));
    EXPECT_TRUE(s.j.accepted(s.s.graph, c.identity));
    EXPECT_TRUE(s.j.accepted(s.s.graph, a.identity));
    EXPECT_FALSE(s.j.accepted(s.s.graph, b.identity));  // wrote nothing
    EXPECT_EQ(s.j.leaves_of(c.identity), std::vector<Id32>{leave});
    EXPECT_EQ(s.j.added_after(s.s.graph, {}), std::vector<Id32>{c.identity});
    EXPECT_TRUE(s.j.added_after(s.s.graph, {again}).empty());
    EXPECT_TRUE(s.j.admin_at(s.s.graph, add_c));
    EXPECT_FALSE(s.j.admin_at(s.s.graph, leave));
    EXPECT_TRUE(s.j.unwitnessed_work(s.s.graph, c.signer()));
    EXPECT_FALSE(s.j.unwitnessed_work(s.s.graph, b.signer()));
}

}  // namespace
}  // namespace velkaron_space::testing
