// The groups task's work list, read from a core: which contacts' offers
// are fetched, a group held but not open asked for again, and one request
// for a group two contacts offer.

#include "space/group.hpp"
#include "velkarond/groups/task.hpp"
#include "velkarond/tests/core_people.hpp"

namespace groups_task_test {

namespace groups = velkarond::groups;

class GroupsTask : public CorePeople {
  protected:
    // The relationship space of `who` and me, with the offers `who` wrote in it.
    Written offering(const Person& who, std::initializer_list<std::pair<core::Id, const char*>> offers) {
        Written w = relationship_of(who, me);
        know(w, {&me, &who});
        std::vector<SpaceOp> ops_;
        for (const auto& [id, name] : offers) ops_.push_back(group::create_offer(id, name, 4));
        write(w, who, std::move(ops_));
        return w;
    }

    Person dave;
};

TEST_F(GroupsTask, RefusedContactsAreSkippedAndAGroupOfferedTwiceIsAskedOnce) {
    const core::Id walk{1}, picnic{2}, refused{3};
    Written quiet = group_of(carol, {&me});
    Written from_bob = offering(bob, {{walk, "Walk"}, {picnic, "Picnic"}});
    Written from_carol = offering(carol, {{walk, "Walk"}, {quiet.id(), "Quiet"}});
    Written from_dave = offering(dave, {{refused, "Refused"}});
    add_contact(bob, from_bob.id());
    add_contact(carol, from_carol.id());
    add_contact(dave, from_dave.id());
    write(account_space, me, {account::set_field(contact_node(dave), 8, 1)});
    // Walk is held, with nothing that opens it yet.
    ops.mkdirs(paths.spaces() / hex(walk));
    ops.put(paths.spaces() / hex(walk) / "entries.log", {});
    install(me);
    store(account_space);
    for (const Person* p : {&bob, &carol, &dave}) store_other(*p);
    for (const Written* w : {&from_bob, &from_carol, &from_dave, &quiet}) store(*w);
    core::Core c = loaded(me);
    ASSERT_TRUE(c.holders.contains(walk));
    EXPECT_FALSE(c.holders.at(walk).space) << "held, not open";

    std::vector<groups::OfferedFetch> offered;
    for (const auto& item : groups::offered_fetches(c)) {
        if (item.label == walk || item.label == picnic || item.label == refused || item.label == quiet.id()) {
            offered.push_back(item);
        }
    }
    std::ranges::sort(offered, {}, [](const auto& o) { return std::pair(o.label, o.contact); });
    std::vector<groups::OfferedFetch> expected{{walk, bob.id()}, {walk, carol.id()}, {picnic, bob.id()}};
    std::ranges::sort(expected, {}, [](const auto& o) { return std::pair(o.label, o.contact); });
    EXPECT_EQ(offered, expected) << "a refused contact's offers and an open group are not fetched";

    // A pass asks each label once, whoever offered it.
    groups::LastAsked asked;
    const auto now = groups::LastAsked::Clock::now();
    std::size_t asks = 0;
    for (const auto& item : offered) asks += asked.ask(item.label, now) ? 1 : 0;
    EXPECT_EQ(asks, 2u);
    EXPECT_FALSE(asked.ask(walk, now + std::chrono::seconds(9)));
    EXPECT_TRUE(asked.ask(walk, now + groups::LastAsked::AGAIN)) << "still not open after 10 s: asked again";
}

}  // namespace groups_task_test
