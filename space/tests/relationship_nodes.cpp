// The reading rules of relationship fields, applied through the readers of introductions,
// hosting offers and the guardian, recovery and held-copy nodes, on spaces two people write.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "space/relationship.hpp"
#include "space/tests/relationship_fixture.hpp"

namespace {

namespace rel = velkaron_space::relationship;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::Id32;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::state::ROOT;
using velkaron_space::testing::ops_of;
using velkaron_space::testing::Shared;
using Bytes = std::vector<std::uint8_t>;

// The introduction is from a and about c whoever writes it, because this only builds the op.
// Nothing enters a space until a test passes it to f.write together with the person who writes it.
SpaceOp introduce(const Shared& f, const std::optional<std::string>& note = std::nullopt) {
    return rel::create_introduction(f.a.id(), f.c.id(), "Carol", note, std::nullopt,
                                    std::nullopt);
}

// EXPECT_EQ records a failure but lets the function run on, so the second size check is what keeps
// list[0] from being read on an empty list. ASSERT_EQ would not compile here, as it returns
// without a value.
std::optional<rel::Introduction> only(const std::vector<rel::Introduction>& list) {
    EXPECT_EQ(list.size(), 1u);
    if (list.size() != 1) return std::nullopt;
    return list[0];
}

// Each rule, shown through a reader that uses it.
struct RuleCase {
    const char* what;
    // Returns one verdict for the whole case. Each lambda builds its own spaces, so no case
    // depends on another or on their order in the table.
    std::function<bool()> holds;
};

TEST(RelationshipRules, EachRuleThroughItsReaders) {
    const std::vector<RuleCase> cases = {
        {"as-created ignores later sets",
         [] {
             // The node is created with persona 1 and its own author then sets field 1 to 2. The
             // reader must still give 1, while last_set gives 2, which proves that the set took
             // effect and was passed over by the reader rather than refused.
             Shared f;
             const Id32 e = f.write(f.a, rel::create_guardian_persona(Id32{1}, {}));
             f.write(f.a, SpaceOp::set(Shared::made(e), 1, Value(Id32{2})));
             const auto personas = rel::guardian_personas(f.space());
             return personas.size() == 1 && personas[0].persona == Id32{1} &&
                    *rel::last_set(f.state().node(Shared::made(e))->values(1)) == Value(Id32{2});
         }},
        {"as-created is none when the creating entry wrote none",
         [] {
             // create_held writes no field 2, and the later set of it to 1 does not make up for
             // that. The node therefore never counts as the account's held copy, though its
             // current value looks like that of a marked node.
             Shared f;
             const Id32 e = f.write(f.a, rel::create_held(Id32{1}));
             f.write(f.a, SpaceOp::set(Shared::made(e), 2, Value(1u)));
             return !rel::as_created(*f.state().node(Shared::made(e)), 2) &&
                    !rel::held_account(f.space(), f.a.id());
         }},
        {"author's own ignores values set by the other person",
         [] {
             // b answers with another name and then sets field 1 as well. Name and sender still
             // come from a, who wrote the introduction, while the answer is taken from b.
             Shared f;
             const Id32 e = f.write(f.a, introduce(f));
             f.write(f.b, rel::answer_introduction(Shared::made(e), Record().with(1, 2u),
                                                   std::string("Not Carol")));
             f.write(f.b, SpaceOp::set(Shared::made(e), 1, Value(Id32{9})));
             const auto i = only(rel::introductions(f.space()));
             return i && i->name == "Carol" && i->from == f.a.id() &&
                    i->answer == Record().with(1, 2u);
         }},
        {"author's own ignores values set outside the graph",
         [] {
             // The introduction is written in p and reaches s only as carried state, so no entry
             // in the graph of s set its fields. With no value of the author's own there, the
             // reader lists nothing in s, although the same node reads well in p.
             Shared p;
             p.write(p.a, introduce(p));
             Shared s(p, ops_of(SpaceOp::add_member(p.a.id(), 1),
                                SpaceOp::add_member(p.b.id(), 1)));
             return rel::introductions(p.space()).size() == 1 &&
                    rel::introductions(s.space()).empty();
         }},
        {"last set skips unsets",
         [] {
             Shared f;
             // Both sets name the same heads, so neither replaces the other and field 1 holds two
             // values, an unset and a text. The size check of 2 matters: with one value left, the
             // case would pass without showing that the unset is skipped.
             const Id32 e = f.write(f.a, rel::create_message(f.conversation(), "kept"));
             const auto heads = f.space().heads();
             f.write(f.a, SpaceOp::set(Shared::made(e), 1, std::nullopt), heads);
             f.write(f.a, SpaceOp::set(Shared::made(e), 1, Value("kept")), heads);
             const auto ms = rel::messages(f.space());
             return f.state().node(Shared::made(e))->values(1).size() == 2 && ms.size() == 1 &&
                    ms[0].text == "kept";
         }},
    };
    // EXPECT_TRUE rather than ASSERT_TRUE, so that one broken rule does not hide the results of
    // those after it.
    for (const RuleCase& c : cases) EXPECT_TRUE(c.holds()) << c.what;
}

TEST(Introductions, OnlyTheOtherPersonDeclines) {
    Shared f;
    const NodeId n = Shared::made(f.write(f.a, introduce(f, "met at work")));
    const auto i = only(rel::introductions(f.space()));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->note, "met at work");
    EXPECT_FALSE(i->group);
    EXPECT_FALSE(i->answer);
    EXPECT_EQ(i->author, f.a.id());
    EXPECT_EQ(i->about, f.c.id());

    // a made the introduction, so a decline by a changes nothing.
    f.write(f.a, rel::decline_introduction(n));
    EXPECT_FALSE(only(rel::introductions(f.space()))->declined);
    // A decline and a concurrent unset, both by b: the unset is passed over.
    const auto heads = f.space().heads();
    // Passing the saved heads to both writes makes them concurrent. The later unset is written
    // without them and follows both, so no decline is left for the reader to find.
    f.write(f.b, rel::decline_introduction(n), heads);
    f.write(f.b, SpaceOp::set(n, 7, std::nullopt), heads);
    EXPECT_TRUE(only(rel::introductions(f.space()))->declined);
    // A later unset by b takes the decline back.
    f.write(f.b, SpaceOp::set(n, 7, std::nullopt));
    EXPECT_FALSE(only(rel::introductions(f.space()))->declined);
    // An answer that is no record is no answer.
    f.write(f.b, SpaceOp::set(n, 5, Value("yes")));
    // The answer must be a record, as in the rules above; the text is dropped and the introduction
    // itself still reads.
    EXPECT_FALSE(only(rel::introductions(f.space()))->answer);
    // Deleted: gone.
    f.write(f.a, SpaceOp::delete_(n));
    EXPECT_TRUE(rel::introductions(f.space()).empty());
}

TEST(Hostings, WhoseNodesCount) {
    Shared f;
    // Each grant becomes a serving of its own under the offer, so two grants read back as two
    // servings. Had b's extra one counted, there would be three.
    const std::vector<Bytes> grants = {Bytes{1, 1}, Bytes{2, 2}};
    const Id32 offered = f.write(f.a, rel::create_host_offer(grants));
    const NodeId offer = Shared::made(offered);
    // A serving made by b, and an acceptance by the host itself, do not count.
    f.write(f.b, rel::create_host_serving(offer, Bytes{3}));
    f.write(f.a, rel::create_host_accept(offer));
    auto list = rel::hostings(f.space());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].servings.size(), 2u);
    EXPECT_FALSE(list[0].accepted);
    EXPECT_EQ(list[0].offered_by, f.a.id());
    // The time comes from the entry that created the offer, looked up in the space's graph.
    EXPECT_EQ(list[0].offered_at, f.space().graph().get(offered)->time());
    EXPECT_EQ(list[0].place, rel::place_of(f.space(), *f.state().node(offer)));

    // A serving set last to text is left out; the hosting still reads.
    f.write(f.a, SpaceOp::set(list[0].servings[0].first, 1, Value("x")));
    // Two concurrent acceptances by b: the lower position counts.
    const auto heads = f.space().heads();
    // Which of two concurrent entries gets the lower position does not follow from the order of
    // writing, so the expected one is worked out from the positions below.
    const Id32 x = f.write(f.b, rel::create_host_accept(offer), heads);
    const Id32 y = f.write(f.b, rel::create_host_accept(offer), heads);
    const Id32 first = f.position(x) < f.position(y) ? x : y;
    const Id32 ended = f.write(f.b, rel::create_host_end(offer));
    list = rel::hostings(f.space());
    ASSERT_EQ(list.size(), 1u);
    // Of the two servings, the one overwritten with text is gone and the other remains.
    EXPECT_EQ(list[0].servings.size(), 1u);
    EXPECT_TRUE(list[0].accepted);
    EXPECT_EQ(list[0].accepted_at, f.space().graph().get(first)->time());
    EXPECT_TRUE(list[0].ended);
    EXPECT_EQ(list[0].ended_by, f.b.id());
    EXPECT_EQ(list[0].ended_at, f.space().graph().get(ended)->time());
}

TEST(Hostings, CarriedOffersSortFirst) {
    Shared p;
    const NodeId carried = Shared::made(p.write(p.b, rel::create_host_offer({})));
    // s starts from the state of p, so b's offer exists there without an entry in the graph of s.
    // That is why its place has in_space false and it sorts ahead of the two offers written in s,
    // which follow in order of writing.
    Shared s(p, ops_of(SpaceOp::add_member(p.a.id(), 1), SpaceOp::add_member(p.b.id(), 1)));
    const NodeId made_here = Shared::made(s.write(s.a, rel::create_host_offer({})));
    const NodeId later = Shared::made(s.write(s.a, rel::create_host_offer({})));
    const auto list = rel::hostings(s.space());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].offer, carried);
    EXPECT_FALSE(list[0].place->in_space);
    EXPECT_EQ(list[1].offer, made_here);
    EXPECT_EQ(list[2].offer, later);
}

TEST(GuardianNodes, ReadAsCreatedAndByPosition) {
    Shared p;
    const Id32 carried = p.write(p.a, rel::create_held(Id32{1}));
    Shared f(p, ops_of(SpaceOp::add_member(p.a.id(), 1), SpaceOp::add_member(p.b.id(), 1)));
    EXPECT_FALSE(rel::guardian_persona_at(f.space(), f.a.id()));
    const Id32 p1 = f.write(f.b, rel::create_guardian_persona(
                                     Id32{5}, std::vector<Bytes>{Bytes{1}, Bytes{2}}));
    // A persona whose list holds a text among the byte strings.
    const Id32 p2 = f.write(f.b, SpaceOp::create(NodeKind::uint(rel::kind::GUARDIAN_PERSONA), ROOT,
                                                 "guardian persona",
                                                 Record()
                                                     .with(1, Id32{6})
                                                     .with(2, Value::list({Value(Bytes{3}),
                                                                           Value("x")}))
                                                     .with(15, 1u)));
    const auto personas = rel::guardian_personas(f.space());
    ASSERT_EQ(personas.size(), 2u);
    EXPECT_EQ(personas[0].entries, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
    // Only the text is dropped from the list; the persona and its readable entry stay.
    EXPECT_EQ(personas[1].entries, (std::vector<Bytes>{Bytes{3}}));
    EXPECT_EQ(personas[1].author, f.b.id());
    // b has two personas, and the position given is that of the later one.
    EXPECT_EQ(rel::guardian_persona_at(f.space(), f.b.id()), f.position(p2));
    (void)p1;

    f.write(f.a, rel::create_guardian_request());
    const auto requests = rel::guardian_requests(f.space());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, f.a.id());

    f.write(f.a, rel::create_proposal(f.b.id(), {}, Id32{3}));
    // Field 3 holds 31 bytes, one short of an id, so this node is left out and the count below
    // stays at one.
    f.write(f.a, SpaceOp::create(NodeKind::uint(rel::kind::RECOVERY), ROOT, "recovery",
                                 Record()
                                     .with(1, f.b.id())
                                     .with(3, Bytes(31, 1))
                                     .with(15, 1u)));
    const auto proposals = rel::proposals(f.space());
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_TRUE(proposals[0].parents.empty());
    EXPECT_EQ(proposals[0].policy, Id32{3});

    f.write(f.b, rel::create_carried(f.a.id(), Bytes{7, 7}));
    const auto carried_entries = rel::carried(f.space());
    ASSERT_EQ(carried_entries.size(), 1u);
    EXPECT_EQ(carried_entries[0], (rel::Carried{Bytes{7, 7}, f.b.id(), f.a.id()}));

    // The carried held-copy node, with no position, comes before those written here.
    f.write(f.b, rel::create_held(Id32{2}));
    // The carried node keeps a as its author in the new space, which also lets held_node find it
    // by a's id.
    EXPECT_EQ(rel::held(f.space()), (std::vector<std::pair<Id32, Id32>>{{f.a.id(), Id32{1}},
                                                                         {f.b.id(), Id32{2}}}));
    EXPECT_EQ(rel::held_node(f.space(), f.a.id(), Id32{1}), Shared::made(carried));
    f.write(f.b, rel::create_held_full(Id32{2}));
    EXPECT_EQ(rel::held_full(f.space()), (std::vector<std::pair<Id32, Id32>>{{f.b.id(), Id32{2}}}));
}

TEST(GuardianNodes, HeldAccountStopsAtTheFirstMarkedNode) {
    Shared f;
    // Names order the children: the first marked node has a 16-byte space id.
    auto held_named = [](const char* name, Value space) {
        // Field 2 is written at creation because a mark set later would not count. The space is
        // passed as a plain Value so that an id of the wrong length can be stored.
        return SpaceOp::create(NodeKind::uint(rel::kind::HELD_COPY), ROOT, name,
                               Record().with(1, std::move(space)).with(2, 1u).with(15, 1u));
    };
    f.write(f.a, rel::create_held(Id32{4}));
    f.write(f.a, held_named("held copy 1", Value(NodeId{1})));
    f.write(f.a, held_named("held copy 2", Value(Id32{2})));
    // The unmarked node for space 4 is passed over, and the search ends at "held copy 1", whose
    // space id cannot be read. It does not go on to "held copy 2", although that one holds a full
    // id.
    EXPECT_FALSE(rel::held_account(f.space(), f.a.id()));
    EXPECT_EQ(rel::held_account(f.space(), f.b.id()), std::nullopt);
    f.write(f.b, rel::create_held_account(Id32{3}));
    // The search is per author: a's unreadable marked node does not stand in the way of b's.
    EXPECT_EQ(rel::held_account(f.space(), f.b.id()), Id32{3});
    // Two held-copy nodes of one author for one space: the first in children order.
    const NodeId x = Shared::made(f.write(f.b, rel::create_held(Id32{8})));
    const NodeId y = Shared::made(f.write(f.b, rel::create_held(Id32{8})));
    // The smaller node id comes first among these two, whichever was written first.
    EXPECT_EQ(rel::held_node(f.space(), f.b.id(), Id32{8}), std::min(x, y));
}

}  // namespace
