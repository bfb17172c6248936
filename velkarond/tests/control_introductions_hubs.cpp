// Three people's hubs on 127.0.0.1, discovery, port mapping and update
// checks off, asked through their control sockets: Ann knows Ben and Cat,
// who do not know each other. Ann introduces them, Ben asks for Cat
// through Ann's group, and Ann talks and shares a file in that group.

#include <gtest/gtest.h>

#include <fstream>

#include "blob/convergent.hpp"
#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/control_people.hpp"
#include "velkarond/tests/fixture.hpp"

namespace control_introductions_hubs_test {

namespace table = velkaron_interface::table;
namespace rel = velkaron_space::relationship;
using contact_people::Person;
using control_people::ask;
using control_people::id_of;
using control_people::named;
using own_devices::until;
using velkarond::daemon::Key32;

// Starts three hubs for each test, makes Ann a contact of the other two, and then drives them with
// one request per step. Most steps go through ask and the control sockets; a few reach into a
// hub's core to build or inspect what the requests do not expose. A change made at one hub reaches
// the others later, so tests poll with until before they assert on another person's view. The
// contact pace is shared by the whole process: SetUp lowers it before the hubs start and TearDown
// puts it back.
class ControlIntroductionsHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pace is reached without naming a hub, so it holds for all three. 400 is four tenths
        // of the 1000 that TearDown stores.
        velkarond::contacts::pace().per_mille.store(400);
        for (auto* p : {&ann, &ben, &cat}) {
            p->start();
            // A fatal assertion returns only from the function it stands in, so a failure inside
            // start would otherwise let the loop go on to the next person.
            if (HasFatalFailure()) return;
        }
        for (auto* p : {&ben, &cat}) {
            // befriend answers with the text of what went wrong, so an empty optional is success
            // and the assertion is on false.
            const auto failed = contact_people::befriend(ann, *p);
            ASSERT_FALSE(failed) << *failed;
            // Dialled once more: the exchange's session is an invitation's.
            const auto apart = contact_people::in_touch(ann, *p);
            ASSERT_FALSE(apart) << *apart;
        }
    }
    // gtest runs this even after a fatal failure in SetUp, so later tests in the same process do
    // not inherit the changed pace.
    void TearDown() override { velkarond::contacts::pace().per_mille.store(1000); }

    // Asks for all of p's introductions and drops the rows of other kinds. A refusal gives the
    // same empty list as no rows, which lets a poll simply try again.
    static std::vector<table::Introduction> waiting(Person& p, std::string_view kind) {
        auto got = ask<table::IntroductionsReply>(p, table::IntroductionsArgs{});
        if (!got) return {};
        std::erase_if(got->introductions, [&](const auto& row) { return row.kind != kind; });
        return got->introductions;
    }
    static bool knows(Person& p, const Key32& id) {
        return std::ranges::any_of(p.contacts(), [&](const auto& c) { return c.identity == id; });
    }
    // The key of the space p shares with that contact, read from p's own contact list. An unknown
    // id gives a value-initialised key, so callers ask only for pairs that SetUp has befriended.
    static Key32 space_with(Person& p, const Key32& id) {
        for (const auto& c : p.contacts())
            if (c.identity == id) return c.relationship;
        return {};
    }
    // Ann's group "Climbers" with Ben and Cat, held by Ben too.
    Key32 climbers() {
        // ASSERT macros return nothing and cannot stand in a function with a result, so failures
        // are recorded with EXPECT and made is checked by hand before it is dereferenced.
        Key32 group{};
        const velkarond::core::GroupMember members[] = {{ben.id, "Ben"}, {cat.id, "Cat"}};
        auto core = ann.hub()->core();
        auto made = core->create_group_with("Climbers", "Ann", members, false);
        EXPECT_TRUE(made) << made.error().message();
        if (!made) return group;
        group = *made;
        // The group's sealed first record is handed straight to Ben's core under the same id. Ben
        // therefore holds the group when this returns, without waiting for a delivery; Cat is
        // given nothing here.
        auto genesis = core->holders.at(group).space->sealed(group);
        EXPECT_TRUE(genesis);
        auto taken = ben.hub()->core()->ingest_space(group, {{genesis->encode()}});
        EXPECT_TRUE(taken) << taken.error().message();
        return group;
    }

    Person ann{"Ann", "ci-ann"};
    Person ben{"Ben", "ci-ben"};
    Person cat{"Cat", "ci-cat"};
};

TEST_F(ControlIntroductionsHubs, ContactsPageOneAtATime) {
    table::ContactsArgs one;
    // Ann has exactly two contacts, so a limit of 1 must give two pages: the first with more set
    // and next at 1, the second with neither.
    one.limit = 1;
    auto page = ask<table::ContactsReply>(ann, one);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->contacts.size(), 1u);
    EXPECT_TRUE(page->more);
    ASSERT_EQ(page->next, std::optional<std::uint64_t>(1));
    one.after = page->next;
    auto rest = ask<table::ContactsReply>(ann, one);
    ASSERT_TRUE(rest) << rest.error();
    ASSERT_EQ(rest->contacts.size(), 1u);
    EXPECT_FALSE(rest->more);
    EXPECT_FALSE(rest->next);
    // Only the difference is checked, since the test does not depend on which contact comes first.
    EXPECT_NE(rest->contacts[0].name, page->contacts[0].name);
}

TEST_F(ControlIntroductionsHubs, AnnIntroducesBenToCat) {
    table::IntroduceArgs same;
    // Ben is named once by id and once by name, so the refusal shows that both references are
    // resolved before they are compared.
    same.who = id_of(ben.id);
    same.to = named("Ben");
    auto refused = ask<table::Done>(ann, same);
    // error() may be read only when there is no value, so this has to be a fatal assertion.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "that is one person");

    table::IntroduceArgs introduce;
    introduce.who = id_of(ben.id);
    introduce.to = id_of(cat.id);
    introduce.note = "you both climb";
    ASSERT_TRUE(ask<table::Done>(ann, introduce));
    // Ann's request is answered before Cat's hub need have the introduction, hence the poll.
    ASSERT_TRUE(until([&] { return waiting(cat, "meet").size() == 1; }));
    const auto meet = waiting(cat, "meet")[0];
    EXPECT_EQ(meet.name, "Ben");
    EXPECT_EQ(meet.note, std::optional<std::string>("you both climb"));

    // A "meet" is answered with an invitation of Cat's own, written into
    // the space it came through; the reply has no fields.
    table::IntroductionAcceptArgs answer;
    answer.id = id_of(meet.id);
    auto answered = ask<table::IntroductionAcceptReply>(cat, answer);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_FALSE(answered->name);
    EXPECT_FALSE(answered->recovery_of);
    {
        // The lookup is itself a request to Cat's hub, so it is finished before the core is taken.
        const auto space = space_with(cat, ann.id);
        auto core = cat.hub()->core();
        // held points into core->holders and is used only inside these braces, while core is
        // alive.
        const auto* held = velkarond::core::open_in(core->holders, space);
        ASSERT_TRUE(held);
        const auto nodes = rel::introductions(*held);
        ASSERT_EQ(nodes.size(), 1u);
        // The answer is kept on the introduction's own node: there is still one node after
        // accepting, not a second one beside it.
        EXPECT_TRUE(nodes[0].answer);
    }

    // An "introduced" one makes the contact and answers its name.
    ASSERT_TRUE(until([&] { return waiting(ben, "introduced").size() == 1; }, 30s));
    // Cat's answer lies in the space she shares with Ann, so it has to be carried on to Ben before
    // this row exists. Only the id changes in the reused arguments.
    answer.id = id_of(waiting(ben, "introduced")[0].id);
    auto taken = ask<table::IntroductionAcceptReply>(ben, answer);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->name, std::optional<std::string>("Cat"));
    // Both directions are polled, because Ben's reply says nothing about whether Cat's hub has the
    // new contact yet.
    EXPECT_TRUE(until([&] { return knows(ben, cat.id) && knows(cat, ben.id); }, 30s));
}

TEST_F(ControlIntroductionsHubs, ACarriedRecoveryInvitationIsNeverTakenUp) {
    // Ann introduces Cat to Ben with Cat's invitation made for a recovery.
    auto recovery = velkarond::contacts::invite_recovery(*cat.hub(), std::nullopt, ann.id);
    ASSERT_TRUE(recovery) << recovery.error().message();
    const auto space = space_with(ann, ben.id);
    // The node is written directly into the space Ann shares with Ben, which lets the test choose
    // the invitation it carries.
    ASSERT_TRUE(ann.hub()->write_and_push(
        space, {rel::create_introduction(ann.id, cat.id, "Cat", std::nullopt, recovery->to_record(), std::nullopt)}));
    // The recovery invitation is never offered: Ben sees only a "meet",
    // and answering it sends an invitation of Ben's own.
    ASSERT_TRUE(until([&] { return waiting(ben, "meet").size() == 1; }));
    // This means something only after the wait above: once the "meet" row is there the node has
    // arrived, so an empty list is not mere lateness.
    EXPECT_TRUE(waiting(ben, "introduced").empty());
    table::IntroductionAcceptArgs answer;
    answer.id = id_of(waiting(ben, "meet")[0].id);
    auto answered = ask<table::IntroductionAcceptReply>(ben, answer);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_FALSE(answered->name);
    // Answering a "meet" makes no contact by itself; Cat would first have to take up the
    // invitation it sends.
    EXPECT_FALSE(knows(ben, cat.id));
}

TEST_F(ControlIntroductionsHubs, BenAsksThroughAGroup) {
    const auto group = climbers();
    if (HasFatalFailure()) return;
    ann.hub()->bump();
    table::GroupConnectArgs connect;
    connect.group = named("Climbers");
    connect.who = named("Cat");
    connect.note = "hello";
    auto asked = ask<table::GroupConnectReply>(ben, connect);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->asked, std::optional<bool>(true));
    // The same request again is not refused. It succeeds with asked set to false, so a client can
    // repeat it without special handling.
    asked = ask<table::GroupConnectReply>(ben, connect);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->asked, std::optional<bool>(false)) << "asked once already";
    // climbers gave the group to Ben alone, so what Cat sees here has to reach her through the
    // hubs, which is why the limit is longer.
    ASSERT_TRUE(until([&] { return waiting(cat, "meet").size() == 1; }, 30s));
    EXPECT_EQ(waiting(cat, "meet")[0].name, "Ben");
    (void)group;
}

TEST_F(ControlIntroductionsHubs, AGroupConversationThroughTheClient) {
    const auto group = climbers();
    if (HasFatalFailure()) return;
    TempDir files;
    const std::string content(70'000, 'g');
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disc before the hub reads it.
    std::ofstream(files / "route.txt", std::ios::binary) << content;

    // A given group wins over `who`, and the reply has no `reachable`.
    table::SayArgs say;
    say.group = id_of(group);
    // No contact has this name, so a successful reply shows that who was not looked up.
    say.who = named("nobody");
    say.text = "the route";
    say.attach = std::vector<std::string>{(files / "route.txt").string()};
    auto said = ask<table::SayReply>(ann, say);
    ASSERT_TRUE(said) << said.error();
    EXPECT_FALSE(said->reachable);

    table::MessagesArgs list;
    list.group = named("Climbers");
    auto listed = ask<table::MessagesReply>(ann, list);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->group, std::optional(group));
    EXPECT_EQ(listed->name, std::optional<std::string>("Climbers"));
    ASSERT_EQ(listed->messages.size(), 1u);
    // A copy, because listed is assigned again below while the id is still needed.
    const auto message = listed->messages[0];
    ASSERT_EQ(message.attachments.size(), 1u);

    // The blob is held here in full: saved whoever answers.
    table::SaveAttachmentArgs save;
    save.group = named("Climbers");
    save.id = id_of(message.id);
    save.to = (files / "saved.txt").string();
    auto saved = ask<table::SaveReply>(ann, save);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->size, content.size());
    std::ifstream in(files / "saved.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    // Indexes count from zero and the save above, with none given, took the first attachment. The
    // message has one, so 1 is just past the end.
    save.index = 1;
    auto none = ask<table::SaveReply>(ann, save);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "that message has no such attachment");

    table::EditMessageArgs edit;
    edit.group = named("Climbers");
    edit.id = id_of(message.id);
    edit.text = "the new route";
    ASSERT_TRUE(ask<table::Done>(ann, edit));
    table::ReactArgs react;
    react.group = named("Climbers");
    // The reaction uses the id from before the edit. An edit must therefore keep the message's id
    // and not add a second message to the list.
    react.id = id_of(message.id);
    react.text = "!";
    ASSERT_TRUE(ask<table::Done>(ann, react));
    listed = ask<table::MessagesReply>(ann, list);
    ASSERT_TRUE(listed && listed->messages.size() == 1u);
    EXPECT_EQ(listed->messages[0].text, "the new route");
    EXPECT_EQ(listed->messages[0].reactions.size(), 1u);
    table::MarkReadArgs mark;
    mark.group = named("Climbers");
    auto marked = ask<table::MarkReadReply>(ann, mark);
    ASSERT_TRUE(marked) << marked.error();
    // The only message is Ann's own, and one's own messages are not counted as unread.
    EXPECT_FALSE(marked->marked) << "nothing from the others to mark";
    table::DeleteMessageArgs del;
    del.group = named("Climbers");
    del.id = id_of(message.id);
    ASSERT_TRUE(ask<table::Done>(ann, del));
    listed = ask<table::MessagesReply>(ann, list);
    ASSERT_TRUE(listed);
    // A deleted message leaves the list altogether, with no empty row in its place.
    EXPECT_TRUE(listed->messages.empty());
}

// A message whose attachment's blob nobody holds: every member in touch is
// asked, then the default source, and the last failure is the answer.
TEST_F(ControlIntroductionsHubs, AGroupAttachmentNobodyHoldsIsNotSaved) {
    const auto group = climbers();
    if (HasFatalFailure()) return;
    TempDir files;
    // The blob is written to a store of its own that no hub opens. Its record is well formed, yet
    // neither Ann nor a member has the bytes.
    auto elsewhere = velkaron_blob::store::FsStore::open(files / "elsewhere", velkaron_blob::store::FlushMode::Eager);
    ASSERT_TRUE(elsewhere);
    const std::vector<std::uint8_t> content(300'000, 'x');
    const std::array<std::uint8_t, 32> key{7};
    auto blob = velkaron_blob::writer::encode_bytes(
        content, velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(key), **elsewhere);
    ASSERT_TRUE(blob);
    const rel::Attachment lost{"lost.txt", "text/plain", blob->to_record()};
    std::optional<rel::NodeId> conversation;
    {
        auto core = ann.hub()->core();
        const auto* held = velkarond::core::open_in(core->holders, group);
        ASSERT_TRUE(held);
        // The id is copied out so that it outlives core and held, which end with these braces.
        conversation = rel::conversation(*held);
    }
    ASSERT_TRUE(conversation);
    // Written past the say request on purpose: say takes a path and would leave Ann holding the
    // blob.
    ASSERT_TRUE(ann.hub()->write_and_push(group, {rel::create_with(*conversation, "lost", std::nullopt,
                                                                   std::span(&lost, 1))}));
    // Two people in touch means Ben and Cat both, so the save really has members to ask before it
    // fails.
    ASSERT_TRUE(until([&] { return ann.hub()->sessions->people_in_touch().size() == 2; }));

    table::MessagesArgs list;
    list.group = named("Climbers");
    auto listed = ask<table::MessagesReply>(ann, list);
    ASSERT_TRUE(listed && listed->messages.size() == 1u);
    table::SaveAttachmentArgs save;
    save.group = named("Climbers");
    save.id = id_of(listed->messages[0].id);
    save.to = (files / "lost.txt").string();
    auto saved = ask<table::SaveReply>(ann, save);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "part of it could not be fetched; try again when they are online");
    EXPECT_FALSE(std::filesystem::exists(files / "lost.txt"));
    // A failed save leaves neither the target nor the partial file beside it.
    EXPECT_FALSE(std::filesystem::exists(files / "lost.txt.part"));
}

}  // namespace control_introductions_hubs_test
