// The rules of introductions over real spaces in memory: the introduction
// check, which invitation counts, what waits for an answer, and what a
// pass of the service writes or takes up, and that a pass after its writes
// writes nothing.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "contact/invitation.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "space/tests/space_people.hpp"
#include "velkarond/contacts/introductions_rules.hpp"

namespace introductions_rules_test {

namespace rel = velkaron_space::relationship;
namespace group = velkaron_space::group;
namespace intro = velkarond::introductions;
using velkaron_contact::invitation::Invitation;
using velkaron_space::account::ContactRecord;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Ops;
using velkaron_space::space::Space;
using velkaron_space::testing::Person;
using Key32 = std::array<std::uint8_t, 32>;

// Me with contacts C and T, a stranger X, and the spaces between them.
class Introductions : public ::testing::Test {
  protected:
    // X gets no space and no record, which makes X the person one can be introduced to. The tests
    // rely on the order here: contacts[0] is Cat and contacts[1] is Tom.
    void SetUp() override {
        with_c = shared(me, c);
        with_t = shared(me, t);
        contacts = {record(c, "Cat", *with_c), record(t, "Tom", *with_t)};
    }

    // The record passes the introduction check as it stands, so a test can switch one flag and
    // know that this flag made the difference.
    static ContactRecord record(const Person& p, std::string name, const Space& space) {
        ContactRecord r;
        r.identity = p.id();
        r.relationship = space.id();
        r.display_name = std::move(name);
        r.trusted = true;
        r.introductions = true;
        return r;
    }

    // Makes a relationship space for two people, written by `a`. The pointer returned is borrowed:
    // `spaces` owns the space until the fixture goes.
    Space* shared(const Person& a, const Person& b) {
        auto made = Space::create_with(NodeKind::uint(3), a.log(), a.key(), std::array{a.pub(), b.pub()},
                                       rel::genesis_ops(a.id(), b.id()), 1);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void
        // function. The same holds in group_of().
        EXPECT_TRUE(made) << made.error();
        return keep(std::move(made->space));
    }
    // A group by `owner` with the members (each with its introduce flag).
    Space* group_of(const Person& owner, std::vector<std::pair<const Person*, bool>> members,
                    bool introductions = true) {
        // The members are added to the space first and get their named member nodes after that.
        // `keys` has to hold the owner and the same people as the add_member operations. The
        // owner's own node carries the introduce flag too.
        Ops ops = group::genesis_ops(owner.id(), "Climbers");
        std::vector<velkaron_crypto::hybrid::HybridPublicKey> keys{owner.pub()};
        for (const auto& [p, _] : members) {
            ops.push_back(SpaceOp::add_member(p->id(), 1));
            keys.push_back(p->pub());
        }
        ops.push_back(group::create_member(owner.id(), "Owner", true));
        for (const auto& [p, flag] : members) ops.push_back(group::create_member(p->id(), member_name(*p), flag));
        auto made = Space::create_with(NodeKind::uint(4), owner.log(), owner.key(), keys, std::move(ops), 1);
        EXPECT_TRUE(made) << made.error();
        Space* g = keep(std::move(made->space));
        // Switching introductions off needs the id of the conversation node, which can be looked
        // up only once the space exists, so it is a second entry by the owner.
        if (!introductions) {
            write(*g, owner, {group::set_introductions(*rel::the_conversation(*g), false)});
        }
        return g;
    }
    // Compares addresses, so it works for the fixture's own `c` and not for a copy. The name
    // differs from the contact name "Cat" so that a test can tell which of the two was used.
    std::string member_name(const Person& p) const { return &p == &c ? "Cat in the group" : "member"; }

    Space* keep(Space s) {
        // All four identities are set, also for people outside the space, so one call serves any
        // space made here.
        s.set_identities(std::array{me.state(), c.state(), t.state(), x.state()});
        // The space moves to the heap before its address is taken, so pointers such as with_c stay
        // good while the map grows.
        auto owned = std::make_unique<Space>(std::move(s));
        Space* out = owned.get();
        spaces[out->id()] = std::move(owned);
        return out;
    }
    void write(Space& s, const Person& p, Ops ops) {
        // Counting `time` up gives each entry a later time than the one before, and than the
        // creation of the spaces at 1. Where two people write to one node, the order of the calls
        // is thus the order of the times.
        auto w = s.write_entry(p.log(), p.key(), std::move(ops), ++time);
        // A failure here leaves only write(); the calling test is marked as failed but goes on.
        ASSERT_TRUE(w) << w.error();
    }
    // An unknown id gives nullptr, which is how a group that is not held looks to the rules. The
    // function refers to the fixture and must not outlive it.
    intro::SpaceOf space_of() {
        return [this](const Key32& id) -> const Space* {
            auto it = spaces.find(id);
            return it == spaces.end() ? nullptr : it->second.get();
        };
    }
    // Works from the contacts and spaces as they are at the call and writes nothing itself. A test
    // can therefore call it, apply() the result and call it again to see whether anything is left
    // to do.
    intro::Pass plan() { return intro::plan(me.id(), contacts, space_of()); }
    std::vector<intro::Waiting> waiting() { return intro::waiting_in(me.id(), contacts, space_of()); }
    // Writes the pass's writes as this account.
    void apply(intro::Pass& pass) {
        // Moves the operations out, so a pass can be applied once only; afterwards its list keeps
        // its length but not its content. Each item becomes an entry of its own. at() throws if
        // the pass names a space that is not held.
        for (auto& [id, ops] : pass.writes) write(*spaces.at(id), me, std::move(ops));
    }

    // An invitation by `maker`, only for `holder` unless none; the same
    // record each time it is asked for.
    velkaron_encoding::value::Record invitation(const Person& maker, const Person* holder, bool recovery = false) {
        // The persons' addresses serve as key, with nullptr for an invitation open to anyone.
        // Keeping the record lets a test write invitation(c, &t) as an answer and later compare
        // against a second call.
        const auto key = std::tuple{&maker, holder, recovery};
        if (auto it = made.find(key); it != made.end()) return it->second;
        auto i = Invitation::make(maker.id(), Key32{5}, velkaron_encoding::value::Record());
        if (holder) i.introduction = holder->id();
        // Only the presence of a recovery target matters to these tests, not its value.
        if (recovery) i.recovery = Key32{6};
        return made.emplace(key, i.to_record()).first->second;
    }

    Person me, c, t, x;
    std::map<Key32, std::unique_ptr<Space>> spaces;
    // Borrowed from `spaces`, as is with_t.
    Space* with_c = nullptr;
    Space* with_t = nullptr;
    std::vector<ContactRecord> contacts;
    std::uint64_t time = 10;
    std::map<std::tuple<const Person*, const Person*, bool>, velkaron_encoding::value::Record> made;
};

TEST_F(Introductions, TheCheckAsksEveryRecordOfThePerson) {
    struct Case {
        const char* what;
        bool trusted, refused, introductions;
        bool passes;
    };
    // Each row after the first changes one flag of the passing record. In the "refused" row the
    // person is trusted and may introduce, and being refused still outweighs both.
    for (const Case k : {Case{"trusted, introduces", true, false, true, true},
                         Case{"hosts-only", false, false, true, false},
                         Case{"refused", true, true, true, false},
                         Case{"no introductions", true, false, false, false}}) {
        auto one = contacts[0];
        one.trusted = k.trusted;
        one.refused = k.refused;
        one.introductions = k.introductions;
        EXPECT_EQ(intro::introduces(std::array{one}, one), k.passes) << k.what;
        // Alone, not among the records: it is its own only record.
        EXPECT_EQ(intro::introduces({}, one), k.passes) << k.what;
    }
    // A second record of the same person set to no introductions fails both.
    auto second = contacts[0];
    second.introductions = false;
    // Cat's first record would pass alone, but the second has the same identity, and one failing
    // record is enough. Tom is not among the two, so Cat's records do not touch his result.
    const std::array two{contacts[0], second};
    EXPECT_FALSE(intro::introduces(two, contacts[0]));
    EXPECT_TRUE(intro::introduces(two, contacts[1]));
}

TEST_F(Introductions, AnInvitationCountsWhenItsMakerMeantItForTheHolder) {
    // The maker wanted is Cat and the holder Tom in each call. The invitation at the end meets all
    // conditions; the four real ones before it each miss one.
    EXPECT_FALSE(intro::invitation_from(std::nullopt, c.id(), t.id()));
    EXPECT_FALSE(intro::invitation_from(velkaron_encoding::value::Record().with(1, Key32{1}), c.id(), t.id()))
        << "no invitation";
    EXPECT_FALSE(intro::invitation_from(invitation(x, &t), c.id(), t.id())) << "another maker";
    EXPECT_FALSE(intro::invitation_from(invitation(c, nullptr), c.id(), t.id())) << "for anyone";
    EXPECT_FALSE(intro::invitation_from(invitation(c, &x), c.id(), t.id())) << "for someone else";
    EXPECT_FALSE(intro::invitation_from(invitation(c, &t, true), c.id(), t.id())) << "a recovery target";
    const auto fits = invitation(c, &t);
    // What comes back is the record itself, unchanged, so it can be passed on as it was made.
    EXPECT_EQ(intro::invitation_from(fits, c.id(), t.id()), fits);
}

TEST_F(Introductions, WhatWaitsForThisPersonsAnswer) {
    // Cat introduces X: waiting, "meet".
    write(*with_c, c, {rel::create_introduction(c.id(), x.id(), "Xan", "hi", std::nullopt, std::nullopt)});
    // Created by Cat for someone else as introducer: an ask, not waiting.
    write(*with_c, c, {rel::create_introduction(me.id(), x.id(), "Xan", std::nullopt, std::nullopt, std::nullopt)});
    // About me, and about Tom who is a contact already: never waiting.
    write(*with_c, c, {rel::create_introduction(c.id(), me.id(), "Me", std::nullopt, std::nullopt, std::nullopt)});
    write(*with_c, c, {rel::create_introduction(c.id(), t.id(), "Tom", std::nullopt, std::nullopt, std::nullopt)});
    auto w = waiting();
    // Four nodes are in the space by now and one is left: the ask, the one about me and the one
    // about Tom have dropped out.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].introduction.about, x.id());
    EXPECT_EQ(w[0].introduction.note, "hi");
    EXPECT_EQ(w[0].space, with_c->id());
    EXPECT_EQ(w[0].introducer.display_name, "Cat");
    EXPECT_FALSE(w[0].introduction.answer);
    // Kept because the writes below all act on this one node.
    const auto node = w[0].introduction.id;

    // Declined by its creator: still waiting; by me: no longer.
    write(*with_c, c, {rel::decline_introduction(node)});
    EXPECT_EQ(waiting().size(), 1u);
    // X's invitation meant for me: "introduced"; one meant for another is dropped.
    write(*with_c, c, rel::answer_introduction(node, invitation(x, &t), std::nullopt));
    ASSERT_EQ(waiting().size(), 1u);
    // An answer that does not fit is left out, but the introduction still waits as if unanswered.
    EXPECT_FALSE(waiting()[0].introduction.answer);
    write(*with_c, c, rel::answer_introduction(node, invitation(c, &me), std::nullopt));
    EXPECT_FALSE(waiting()[0].introduction.answer) << "made by the introducer, not the introduced";
    write(*with_c, c, rel::answer_introduction(node, invitation(x, &me), std::nullopt));
    ASSERT_EQ(waiting().size(), 1u);
    EXPECT_EQ(waiting()[0].introduction.answer, invitation(x, &me));
    // My own invitation as the answer: no longer waiting for me.
    write(*with_c, me, rel::answer_introduction(node, invitation(me, &x), std::nullopt));
    EXPECT_TRUE(waiting().empty());
    write(*with_c, c, rel::answer_introduction(node, invitation(x, &me), std::nullopt));
    ASSERT_EQ(waiting().size(), 1u);
    // My decline ends the waiting although a fitting answer is still in the node.
    write(*with_c, me, {rel::decline_introduction(node)});
    EXPECT_TRUE(waiting().empty());
}

TEST_F(Introductions, AnAnswerIsPassedOnOnceToTheIntroducedPerson) {
    // I introduced Tom to Cat; Cat answers with an invitation for Tom.
    contacts[0].suggested_name = "Catherine";
    write(*with_c, me, {rel::create_introduction(me.id(), t.id(), "Tom", "climbs", std::nullopt, std::nullopt)});
    const auto node = rel::introductions(*with_c).at(0).id;
    // An introduction without an answer asks nothing of the introducer; the next step is Cat's.
    EXPECT_TRUE(plan().writes.empty()) << "nothing to pass on yet";
    const auto cats = invitation(c, &t);
    write(*with_c, c, rel::answer_introduction(node, cats, std::nullopt));
    auto pass = plan();
    ASSERT_EQ(pass.writes.size(), 1u);
    // The answer came in through Cat's space and leaves through Tom's, the only one Tom can read
    // of the two.
    EXPECT_EQ(pass.writes[0].first, with_t->id());
    apply(pass);
    const auto in_tom = rel::introductions(*with_t);
    ASSERT_EQ(in_tom.size(), 1u);
    EXPECT_EQ(in_tom[0].from, me.id());
    EXPECT_EQ(in_tom[0].about, c.id());
    EXPECT_EQ(in_tom[0].name, "Catherine") << "the name Cat gave themselves";
    EXPECT_EQ(in_tom[0].note, "climbs");
    EXPECT_EQ(in_tom[0].answer, cats);
    // Cat's answer is still in with_c, so it is the node now in Tom's space that keeps the pass
    // from writing again.
    auto again = plan();
    EXPECT_TRUE(again.writes.empty() && again.uses.empty()) << "a later pass writes nothing";
}

TEST_F(Introductions, AnAnswerGoesIntoTheIntroducedPersonsEarlierAsk) {
    // Tom's ask names me as introducer and leaves the name empty. It stands in with_t before my
    // introduction is answered, so the pass finds a node about Cat there already.
    write(*with_t, t, {rel::create_introduction(me.id(), c.id(), "", std::nullopt, std::nullopt, std::nullopt)});
    write(*with_c, me, {rel::create_introduction(me.id(), t.id(), "Tom", std::nullopt, std::nullopt, std::nullopt)});
    write(*with_c, c, rel::answer_introduction(rel::introductions(*with_c).at(0).id, invitation(c, &t), std::nullopt));
    auto pass = plan();
    // The answer goes into the ask, which names no group and so is declined too.
    ASSERT_EQ(pass.writes.size(), 2u);
    apply(pass);
    const auto in_tom = rel::introductions(*with_t);
    ASSERT_EQ(in_tom.size(), 1u) << "no new node";
    EXPECT_EQ(in_tom[0].answer, invitation(c, &t));
    EXPECT_TRUE(plan().writes.empty());
}

TEST_F(Introductions, AnAnswerThatDoesNotFitIsNotPassedOn) {
    write(*with_c, me, {rel::create_introduction(me.id(), t.id(), "Tom", std::nullopt, std::nullopt, std::nullopt)});
    const auto node = rel::introductions(*with_c).at(0).id;
    // One node takes the three answers in turn, each replacing the last. An invitation from Cat,
    // for Tom and without a recovery target would be passed on; each of these misses one of the
    // three.
    for (const auto& [what, answer] :
         {std::pair{"made by someone else", invitation(x, &t)}, std::pair{"meant for another", invitation(c, &x)},
          std::pair{"with a recovery target", invitation(c, &t, true)}}) {
        write(*with_c, c, rel::answer_introduction(node, answer, std::nullopt));
        EXPECT_TRUE(plan().writes.empty()) << what;
    }
}

TEST_F(Introductions, AnAskToAnAdminIsForwardedOnceOrDeclined) {
    Space* g = group_of(me, {{&c, true}, {&t, true}});
    // Writes an ask from Cat and finds its id as the one that was not there before, so the order
    // in which introductions() lists the nodes does not matter.
    const auto ask = [&](const Person& member, std::optional<Key32> through) {
        const auto before = rel::introductions(*with_c);
        write(*with_c, c, {rel::create_introduction(me.id(), member.id(), "", "please", std::nullopt, through)});
        for (const auto& n : rel::introductions(*with_c))
            if (std::ranges::find(before, n.id, &rel::Introduction::id) == before.end()) return n.id;
        // The lambda returns a value, so ADD_FAILURE is used, which does not return as ASSERT
        // would.
        ADD_FAILURE() << "no new node";
        return velkaron_space::entry::NodeId{};
    };
    ask(t, g->id());
    auto pass = plan();
    ASSERT_EQ(pass.writes.size(), 1u);
    EXPECT_EQ(pass.writes[0].first, with_t->id());
    apply(pass);
    const auto forwarded = rel::introductions(*with_t);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].from, me.id());
    EXPECT_EQ(forwarded[0].about, c.id());
    // The asker's name comes from the group's member node, not from my contact record, which says
    // "Cat".
    EXPECT_EQ(forwarded[0].name, "Cat in the group");
    EXPECT_EQ(forwarded[0].note, "please");
    EXPECT_EQ(forwarded[0].group, g->id());
    EXPECT_TRUE(plan().writes.empty()) << "forwarded before";

    // Each ask that cannot be forwarded is declined once.
    Space* not_mine = group_of(c, {{&me, true}, {&t, true}});
    Space* closed = group_of(me, {{&c, true}, {&t, true}}, false);
    Space* c_unflagged = group_of(me, {{&c, false}, {&t, true}});
    Space* t_unflagged = group_of(me, {{&c, true}, {&t, false}});
    Space* without_t = group_of(me, {{&c, true}});
    struct Case {
        const char* what;
        const Person* member;
        std::optional<Key32> through;
    };
    // X in "not a contact" is not in the group either. The group Key32{7} is not in `spaces`, so
    // its lookup gives nullptr.
    for (const Case k : {Case{"no group", &t, std::nullopt}, Case{"not a contact", &x, g->id()},
                         Case{"a group not held", &t, Key32{7}}, Case{"not an admin there", &t, not_mine->id()},
                         Case{"no introductions there", &t, closed->id()},
                         Case{"the asker without the flag", &t, c_unflagged->id()},
                         Case{"the member without the flag", &t, t_unflagged->id()},
                         Case{"not a member", &t, without_t->id()}}) {
        const auto node = ask(*k.member, k.through);
        auto declined = plan();
        // Exactly one write also shows that the asks handled in earlier rounds do not come up
        // again.
        ASSERT_EQ(declined.writes.size(), 1u) << k.what;
        // A refusal goes back to the asker's space; the wanted person hears nothing of it.
        EXPECT_EQ(declined.writes[0].first, with_c->id()) << k.what;
        apply(declined);
        const auto nodes = rel::introductions(*with_c);
        EXPECT_TRUE(std::ranges::find(nodes, node, &rel::Introduction::id)->declined) << k.what;
        EXPECT_TRUE(plan().writes.empty()) << k.what;
    }
    // A hosts-only Tom is no allowed contact of mine: the new ask and the
    // one forwarded before, still open, are declined.
    contacts[1].trusted = false;
    ask(t, g->id());
    auto pass2 = plan();
    // Ten asks are in with_c by now. The eight from the table are declined already, which leaves
    // the very first one and the one just made.
    ASSERT_EQ(pass2.writes.size(), 2u);
    for (const auto& [id, ops] : pass2.writes) EXPECT_EQ(id, with_c->id());
}

TEST_F(Introductions, TheAnswerToMyOwnAskIsTakenUp) {
    // No such group is in `spaces`. For my own ask the id is only carried through into how the
    // contact was met.
    const Key32 g{9};
    write(*with_c, me, {rel::create_introduction(c.id(), x.id(), "Xan", std::nullopt, std::nullopt, g)});
    const auto node = rel::introductions(*with_c).at(0).id;
    EXPECT_TRUE(plan().uses.empty());
    write(*with_c, c, rel::answer_introduction(node, invitation(c, &me), std::nullopt));
    EXPECT_TRUE(plan().uses.empty()) << "not the wanted person's";
    write(*with_c, c, rel::answer_introduction(node, invitation(x, &me), std::nullopt));
    auto pass = plan();
    // Taking up an invitation is not a write to the space, so it is listed under `uses`.
    EXPECT_TRUE(pass.writes.empty());
    ASSERT_EQ(pass.uses.size(), 1u);
    EXPECT_EQ(pass.uses[0].invitation, invitation(x, &me));
    EXPECT_EQ(pass.uses[0].name, "Xan");
    // `by` is the introducer Cat, not X who made the invitation.
    EXPECT_EQ(pass.uses[0].met, (velkaron_space::account::Met{.how = 3, .by = c.id(), .group = g}));
    // Once X is a contact nothing more happens.
    Space* with_x = shared(me, x);
    contacts.push_back(record(x, "Xan", *with_x));
    EXPECT_TRUE(plan().uses.empty());
}

TEST_F(Introductions, AThousandAsksCostOneWriteEachInOnePassAndNoneInTheNext) {
    for (int i = 0; i < 1000; ++i) {
        // X is no contact and no group is named, so each of these asks has to be declined.
        write(*with_c, c, {rel::create_introduction(me.id(), x.id(), "", std::nullopt, std::nullopt, std::nullopt)});
    }
    auto pass = plan();
    // The limit is exact: one entry with one operation for each ask, so the work grows with the
    // number of asks and not faster.
    ASSERT_EQ(pass.writes.size(), 1000u);
    for (const auto& [id, ops] : pass.writes) {
        EXPECT_EQ(id, with_c->id());
        EXPECT_EQ(ops.size(), 1u);
    }
    apply(pass);
    EXPECT_TRUE(plan().writes.empty());
}

}  // namespace introductions_rules_test
