// The conversation of relationship spaces written with real entries by two people: which node
// is the conversation, messages in conversation order, places, read markers and who has read
// what, in the space itself and in a successor that carries it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "space/files.hpp"
#include "space/relationship.hpp"
#include "space/state_build.hpp"
#include "space/tests/relationship_fixture.hpp"

namespace {

namespace rel = velkaron_space::relationship;
using rel::Message;
using rel::Place;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::Id32;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Ops;
using velkaron_space::state::ROOT;
using velkaron_space::state::StateBuilder;
using velkaron_space::testing::ops_of;
using velkaron_space::testing::RELATIONSHIP;
using velkaron_space::testing::replica_of;
using velkaron_space::testing::sealed_of;
using velkaron_space::testing::Shared;

std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.text);
    return out;
}

SpaceOp conversation_node() {
    return SpaceOp::create(NodeKind::uint(rel::kind::CONVERSATION), ROOT, "conversation",
                           Record());
}

TEST(Conversation, OnlyTheGenesisNodeCounts) {
    Shared f;
    const NodeId genesis_conversation = f.conversation();
    EXPECT_EQ(rel::the_conversation(f.space()), genesis_conversation);
    // A second kind-1 node is never taken.
    f.write(f.a, conversation_node());
    EXPECT_EQ(rel::conversation(f.space()), genesis_conversation);

    // Deleted: the_conversation still names it, conversation does not, messages are empty.
    f.write(f.a, rel::create_message(genesis_conversation, "hi"));
    ASSERT_EQ(rel::messages(f.space()).size(), 1u);
    f.write(f.a, SpaceOp::delete_(genesis_conversation));
    EXPECT_EQ(rel::the_conversation(f.space()), genesis_conversation);
    EXPECT_FALSE(rel::conversation(f.space()));
    EXPECT_TRUE(rel::messages(f.space()).empty());
    EXPECT_FALSE(rel::read_marker(f.space(), f.a.id()));
}

TEST(Conversation, NoneWhenTheFirstInTheKindIndexDoesNotCount) {
    // A space that is no successor, given a state whose kind-1 node comes first in the index:
    // the genesis node comes second, and no later node is tried.
    StateBuilder b(RELATIONSHIP);
    b.node(NodeId{1}, ROOT, NodeKind::uint(rel::kind::CONVERSATION), "conversation");
    Shared f;
    f.space().set_initial_state(b.build());
    ASSERT_EQ(f.state().of_kind(NodeKind::uint(rel::kind::CONVERSATION)).size(), 2u);
    EXPECT_FALSE(rel::the_conversation(f.space()));
    EXPECT_TRUE(rel::messages(f.space()).empty());

    // A successor that starts from a carried state without a conversation: the node its
    // genesis makes is not carried, so it does not count either.
    Shared p;
    Shared s(p,
             ops_of(SpaceOp::add_member(p.a.id(), 1), SpaceOp::add_member(p.b.id(), 1),
                    conversation_node()),
             StateBuilder(RELATIONSHIP).build());
    ASSERT_EQ(s.state().of_kind(NodeKind::uint(rel::kind::CONVERSATION)).size(), 1u);
    EXPECT_FALSE(rel::the_conversation(s.space()));
}

TEST(Conversation, MessagesReadAndSortByPlace) {
    Shared f;
    const NodeId conv = f.conversation();
    const Id32 first = f.write(f.a, rel::create_message(conv, "one"));
    const NodeId one = Shared::made(first);
    // Two messages in one entry keep the order of their node ids.
    const Id32 pair = f.write(f.b, ops_of(rel::create_message(conv, "x"),
                                         rel::create_message(conv, "y")));
    const bool x_first = Shared::made(pair, 0) < Shared::made(pair, 1);
    const Id32 reply = f.write(f.b, rel::create_reply(conv, "re", one));
    f.write(f.a, rel::edit_message(one, "one, edited"));
    // Two concurrent texts: the later one in the value list shows.
    const auto heads = f.space().heads();
    const Id32 e1 = f.write(f.b, rel::edit_message(Shared::made(reply), "re 1"), heads);
    const Id32 e2 = f.write(f.b, rel::edit_message(Shared::made(reply), "re 2"), heads);
    (void)e1;
    (void)e2;
    const auto values = f.state().node(Shared::made(reply))->values(1);
    ASSERT_EQ(values.size(), 2u);
    const std::string later = *values.back().value->as_text();

    const auto ms = rel::messages(f.space());
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0].text, "one, edited");
    EXPECT_TRUE(ms[0].edited);
    EXPECT_EQ(ms[0].author, f.a.id());
    EXPECT_EQ(ms[0].entry, first);
    EXPECT_EQ(ms[0].time, f.space().graph().get(first)->time());
    EXPECT_EQ(ms[1].text, x_first ? "x" : "y");
    EXPECT_EQ(ms[2].text, x_first ? "y" : "x");
    EXPECT_FALSE(ms[1].edited);
    EXPECT_EQ(ms[3].text, later);
    EXPECT_EQ(ms[3].reply_to, one);
    EXPECT_EQ(ms[3].author, f.b.id());

    // Places: in the space, ranked by the creating entry's position.
    const auto place = rel::message_place(f.space(), one);
    ASSERT_TRUE(place);
    EXPECT_TRUE(place->in_space);
    EXPECT_EQ(place->rank, f.position(first));
    EXPECT_EQ(place->name, "message");
    EXPECT_FALSE(rel::message_place(f.space(), NodeId{9}));

    // A replica fed the entries newest first reads the same.
    const auto states = f.states();
    auto sealed = sealed_of(f.space());
    std::reverse(sealed.begin() + 1, sealed.end());
    const auto replica = replica_of(sealed, f.b, states);
    EXPECT_EQ(rel::messages(replica), ms);
}

TEST(Conversation, BeforePlaceCountsMessagesAhead) {
    Shared f;
    const NodeId conv = f.conversation();
    EXPECT_EQ(rel::before_place(f.space(), {}, Place{"message", true, 0, NodeId{}}), 0u);
    for (const char* t : {"a", "b", "c"}) f.write(f.a, rel::create_message(conv, t));
    const auto ms = rel::messages(f.space());
    ASSERT_EQ(ms.size(), 3u);
    const auto first = rel::message_place(f.space(), ms[0].id);
    const auto last = rel::message_place(f.space(), ms[2].id);
    EXPECT_EQ(rel::before_place(f.space(), ms, *first), 0u);
    EXPECT_EQ(rel::before_place(f.space(), ms, *last), 2u);
    Place beyond = *last;
    beyond.rank += 1;
    EXPECT_EQ(rel::before_place(f.space(), ms, beyond), 3u);
    // Carried places stand before every place of the space.
    EXPECT_EQ(rel::before_place(f.space(), ms, Place{"message", false, 99, NodeId{}}), 0u);
}

TEST(Conversation, PlacesCompareCarriedFirstThenRankNameAndId) {
    const Place carried{"message", false, 5, NodeId{2}};
    const Place early{"message", true, 1, NodeId{3}};
    const Place early_other_name{"messages", true, 1, NodeId{1}};
    const Place early_smaller_id{"message", true, 1, NodeId{1}};
    EXPECT_LT(carried, early);
    EXPECT_LT(early, early_other_name);
    EXPECT_LT(early_smaller_id, early);
    EXPECT_LT(early_other_name, (Place{"message", true, 2, NodeId{0}}));
}

TEST(Conversation, ReadByFollowsEveryMarkerWriteAndItsPast) {
    Shared f;
    const NodeId conv = f.conversation();
    const Id32 m1 = f.write(f.a, rel::create_message(conv, "1"));
    const Id32 m2 = f.write(f.a, rel::create_message(conv, "2"));
    // b moves the marker to m2 while a writes m3 concurrently.
    const Id32 marker = f.write(f.b, rel::create_read_marker(conv, Shared::made(m1)));
    const auto heads = f.space().heads();
    f.write(f.b, rel::set_read_marker(Shared::made(marker), Shared::made(m2)), heads);
    f.write(f.a, rel::create_message(conv, "3"), heads);
    const auto ms = rel::messages(f.space());
    ASSERT_EQ(texts(ms), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rel::read_by(f.space(), f.b.id(), ms), (std::vector<bool>{true, true, false}));
    // Whoever wrote no marker has read nothing.
    EXPECT_EQ(rel::read_by(f.space(), f.a.id(), ms), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(rel::read_marker(f.space(), f.b.id()), Shared::made(marker));
    EXPECT_FALSE(rel::read_marker(f.space(), f.a.id()));

    // A second marker counts as well; read_marker names the smaller id.
    const Id32 second = f.write(f.b, rel::create_read_marker(conv, Shared::made(m1)));
    EXPECT_EQ(rel::read_by(f.space(), f.b.id(), ms), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(rel::read_marker(f.space(), f.b.id()),
              std::min(Shared::made(marker), Shared::made(second)));
}

TEST(Conversation, CarriedConversationComesFirstAndReadsByRank) {
    Shared p;
    const NodeId conv = p.conversation();
    std::vector<NodeId> carried;
    for (const char* t : {"old 1", "old 2", "old 3"})
        carried.push_back(Shared::made(p.write(p.a, rel::create_message(conv, t))));
    // b's marker, carried over, names the second message.
    p.write(p.b, rel::create_read_marker(conv, carried[1]));

    // The successor's genesis makes a kind-1 node of its own: the carried one still counts.
    Shared s(p, ops_of(SpaceOp::add_member(p.a.id(), 1), SpaceOp::add_member(p.b.id(), 1),
                       conversation_node()));
    EXPECT_EQ(rel::conversation(s.space()), conv);
    s.write(s.a, rel::create_message(conv, "new"));
    auto ms = rel::messages(s.space());
    ASSERT_EQ(texts(ms), (std::vector<std::string>{"old 1", "old 2", "old 3", "new"}));
    const auto place = rel::message_place(s.space(), carried[0]);
    ASSERT_TRUE(place);
    EXPECT_FALSE(place->in_space);
    EXPECT_EQ(place->rank, *s.state().carried_rank(carried[0]));
    // The carried marker reads up to the rank it names; a has no marker at all.
    EXPECT_EQ(rel::read_by(s.space(), s.b.id(), ms),
              (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(rel::read_by(s.space(), s.a.id(), ms),
              (std::vector<bool>{false, false, false, false}));
    // A marker written in the successor sees its genesis: every carried message is read, and
    // a message written beside it is not.
    s.write(s.a, rel::create_read_marker(conv, carried[0]), std::vector<Id32>{s.space().id()});
    EXPECT_EQ(rel::read_by(s.space(), s.a.id(), ms), (std::vector<bool>{true, true, true, false}));
}

TEST(Conversation, MalformedFieldsAreLeftOutOrIgnored) {
    // A carried state can hold what no accepted entry writes.
    const NodeId conv{1};
    const Record blob = Record().with(1, Id32{3}).with(2, Id32{4}).with(3, 10u).with(4, 0u);
    StateBuilder b(RELATIONSHIP);
    b.node(conv, ROOT, NodeKind::uint(rel::kind::CONVERSATION), "conversation");
    b.node(NodeId{2}, conv, NodeKind::uint(rel::kind::MESSAGE), "message")
        .value(1, Value("short reply"))
        .value(3, Value(std::vector<std::uint8_t>(15, 1)))
        .value(2, Value::list({Value(Record().with(1, "a.txt").with(2, blob).with(3, "text/plain")),
                               Value(Record().with(1, "no content")), Value(7u),
                               Value(Record().with(1, "b.bin").with(2, blob))}));
    b.node(NodeId{3}, conv, NodeKind::uint(rel::kind::MESSAGE), "message").unset(1);
    b.node(NodeId{4}, conv, NodeKind::uint(rel::kind::MESSAGE), "message")
        .value(1, Value("kept"))
        .unset(1, Id32{5});
    b.node(NodeId{5}, NodeId{4}, NodeKind::uint(rel::kind::REACTION), "reaction").value(1, 3u);
    b.node(NodeId{6}, NodeId{4}, NodeKind::uint(rel::kind::REACTION), "reaction")
        .value(1, Value("+1"));
    b.node(NodeId{7}, NodeId{4}, NodeKind::uint(rel::kind::REACTION), "reaction")
        .value(1, Value("gone"))
        .deleted();
    Shared p;
    Shared s(p, {}, b.build());
    const auto ms = rel::messages(s.space());
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].text, "short reply");
    EXPECT_FALSE(ms[0].reply_to);
    ASSERT_EQ(ms[0].attachments.size(), 2u);
    EXPECT_EQ(ms[0].attachments[0], (rel::Attachment{"a.txt", "text/plain", blob}));
    EXPECT_EQ(ms[0].attachments[1].kind, "");
    // A text beside a concurrent unset still shows.
    EXPECT_EQ(ms[1].text, "kept");
    ASSERT_EQ(ms[1].reactions.size(), 1u);
    EXPECT_EQ(ms[1].reactions[0].text, "+1");

    // Attachments become file nodes of the space's own tree when they name a blob.
    const auto bad = Record().with(1, std::vector<std::uint8_t>(31, 1)).with(2, Id32{4}).with(3, 1u).with(4, 0u);
    const std::vector<rel::Attachment> shared = {ms[0].attachments[0], {"bad", "", bad},
                                                 ms[0].attachments[1]};
    const auto ops = rel::shared_files(shared, NodeId{9});
    ASSERT_EQ(ops.size(), 2u);
    const auto kinds = velkaron_space::files::Kinds::of_space(RELATIONSHIP);
    EXPECT_EQ(ops[0], kinds.create_file(NodeId{9}, "a.txt",
                                        velkaron_space::files::Content::blob(
                                            *velkaron_space::files::BlobRef::from_record(blob)),
                                        0644, std::nullopt));
}

TEST(Conversation, BuildersWriteTheFieldsAsked) {
    const NodeId conv{1};
    const auto plain = rel::create_message(conv, "hi");
    const auto* c = plain.get_if<velkaron_space::entry::SpaceOpBody::Create>();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->fields, Record().with(1, "hi").with(15, 1u));
    EXPECT_EQ(c->name, "message");
    const rel::Attachment att{"f", "image/png", Record().with(1, 2u)};
    const auto full = rel::create_with(conv, "hi", NodeId{2}, std::span(&att, 1));
    EXPECT_EQ(full.get_if<velkaron_space::entry::SpaceOpBody::Create>()->fields,
              Record()
                  .with(1, "hi")
                  .with(2, Value::list({Value(att.to_record())}))
                  .with(3, NodeId{2})
                  .with(15, 1u));
    const auto genesis = rel::genesis_ops(Id32{1}, Id32{2});
    ASSERT_EQ(genesis.size(), 3u);
    EXPECT_EQ(genesis[0], SpaceOp::add_member(Id32{1}, 1));
    EXPECT_EQ(genesis[1], SpaceOp::add_member(Id32{2}, 1));
    EXPECT_EQ(genesis[2], conversation_node());
}

}  // namespace
