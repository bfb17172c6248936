// What counts as read here in a conversation, and which identity logs a
// peer may fetch from this device for the groups offered between us.

#include "space/account.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

namespace account = velkaron_space::account;
namespace group = velkaron_space::group;
namespace relationship = velkaron_space::relationship;
using velkaron_encoding::value::Value;

class CoreReadHere : public CoreWorld {
  protected:
    CoreReadHere() : conversation(space(me, 3, relationship::genesis_ops(me.id(), them.id()))) {
        install(me);
        store_other(them);
        const auto conv = *relationship::conversation(conversation.made.space);
        for (const char* text : {"one", "two", "three"}) write(conversation, me, {relationship::create_message(conv, text)});
        store(conversation);
        messages = relationship::messages(conversation.made.space);
    }
    // The account, with a read-up-to mark on the message at `index` when given.
    void account_marking(std::optional<std::size_t> index) {
        Written a = space(me, 1);
        if (index) {
            write(a, me, account::read_up_to_ops(a.made.space.state(), conversation.id(), "chat", messages[*index].id));
        }
        store(a);
    }

    Person me, them;
    Written conversation;
    std::vector<relationship::Message> messages;
};

TEST_F(CoreReadHere, MarksOfTheAccountReadEverythingBeforeThem) {
    ASSERT_EQ(messages.size(), 3u);
    const std::vector<bool> none(3, false);
    core::Core no_identity;
    EXPECT_EQ(no_identity.read_here(conversation.id(), messages), none);

    core::Core without_account = loaded(me);
    EXPECT_EQ(without_account.read_here(conversation.id(), messages), none);
    EXPECT_EQ(without_account.read_here(core::Id{1}, messages), none) << "not held";

    account_marking(1);
    core::Core c = loaded(me);
    ASSERT_TRUE(c.account());
    EXPECT_EQ(c.read_here(conversation.id(), messages), (std::vector<bool>{true, true, false}));
    // A mark on a message not asked about marks nothing.
    EXPECT_EQ(c.read_here(conversation.id(), std::span(messages).subspan(2)), std::vector<bool>{false});
}

class CoreOfferLogs : public CoreWorld {
  protected:
    enum class Contact { plain, refused, marked };

    void world(Contact contact, const Person& offering, bool declined = false) {
        ops = MemFs();
        ops.mkdirs("/data");
        ops.put("/data/format", text_bytes("2\n"));
        install(me);
        for (const Person* p : {&peer, &member}) store_other(*p);
        Written g = space(me, 4);
        write(g, me, {SpaceOp::add_member(member.id(), 1)});
        store(g);
        Written r = space(me, 3, relationship::genesis_ops(me.id(), peer.id()));
        r.made.space.set_identities(std::vector{me.log().state(), peer.log().state()});
        write(r, offering, {group::create_offer(g.id(), "the group", 4)}, 2, &offering.device);
        store(r);
        Written a = space(me, 1);
        const std::optional<core::Id> marker = contact == Contact::marked ? std::optional(core::Id{4}) : std::nullopt;
        write(a, me, {account::create_contact_for(peer.id(), "peer", std::nullopt, r.id(), false, false, std::nullopt, marker)});
        if (contact == Contact::refused) {
            write(a, me, account::contact_change(a.made.space, peer.id(),
                                                 std::vector<account::Change>{{8, Value(std::uint64_t{1})}}));
        }
        if (declined) write(a, me, {account::create_declined(g.id(), "the group")});
        store(a);
    }

    Person me, peer, member;
};

TEST_F(CoreOfferLogs, TheMembersOfGroupsOfferedToAContact) {
    struct Case {
        const char* what;
        Contact contact;
        bool offered_by_me;
        bool declined;
        bool listed;
    };
    const Case cases[] = {
        {"offered by me", Contact::plain, true, false, true},
        {"a refused contact", Contact::refused, true, false, false},
        {"a contact with a marker", Contact::marked, true, false, false},
        {"offered by the peer, a group joined here", Contact::plain, false, false, false},
        {"declined", Contact::plain, true, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        world(k.contact, k.offered_by_me ? me : peer, k.declined);
        core::Core c = loaded(me);
        ASSERT_EQ(c.contacts().size(), 1u);
        EXPECT_EQ(c.offer_logs(peer.id()), k.listed ? std::vector<core::Id>{member.id()} : std::vector<core::Id>{});
        EXPECT_TRUE(c.offer_logs(member.id()).empty()) << "no contact";
    }
    core::Core none;
    EXPECT_TRUE(none.offer_logs(peer.id()).empty());
}

}  // namespace
