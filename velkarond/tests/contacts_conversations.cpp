// Conversations between two people's running hubs on 127.0.0.1: message ids,
// saying, editing, deleting, reacting and marking read, their listings on
// both sides, and refusals that leave every space as it was.

#include <gtest/gtest.h>

#include <map>

#include "velkarond/contacts/attachments.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/contacts/span.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/store/settings.hpp"
#include "velkarond/tests/following_people.hpp"
#include "velkarond/tests/forgetting_news.hpp"

namespace {

namespace contacts_conversations {

namespace contacts = velkarond::contacts;
namespace rel = velkaron_space::relationship;
using velkaron_interface::Ref;

Ref name(std::string text) { return Ref(Ref::Name{std::move(text)}); }
// Ids go in as hex text in a Name, so the tests using this helper rely on message_id reading an id
// from plain text.
Ref id_ref(const contacts::MessageId& id) { return name(velkaron_interface::hex(id)); }

// Sixteen bytes are 32 hex digits in either case. The refused texts have 31 digits, 34 digits, or
// the right length with two characters that are not hex, so length and digits are each tested
// alone.
TEST(ConversationIds, AMessageIsNamedBySixteenBytes) {
    const std::string hex32 = "00112233445566778899aabbccddeeff";
    struct Case {
        Ref ref;
        bool names;
    } const cases[] = {
        {name(hex32), true},
        {name("00112233445566778899AABBCCDDEEFF"), true},
        {name(hex32.substr(0, 31)), false},
        {name(hex32 + "00"), false},
        {name(hex32.substr(0, 30) + "zz"), false},
        {name(""), false},
        {Ref(Ref::Hex{hex32}), true},
        {Ref(Ref::Id{velkaron_interface::Bytes(16, 7)}), true},
        {Ref(Ref::Id{velkaron_interface::Bytes(15, 7)}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contacts::message_id(c.ref).has_value(), c.names) << c.ref.text();
    }
    // Going back to hex gives the same text, which shows that the bytes keep their order and none
    // is lost.
    EXPECT_EQ(velkaron_interface::hex(*contacts::message_id(name(hex32))), hex32);
}

// The cases sit on both sides of each change of unit, and what is left over is dropped, not
// rounded: 86399 s is 23 h 59 min and 59 s, shown without the seconds, and 200000 s is two days
// and 27200 s, shown as 2 days.
TEST(ConversationIds, SpansOfSecondsMinutesHoursAndDays) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 s"},           {59, "59 s"},           {60, "1 min"},  {3599, "59 min"},
        {3600, "1 h 0 min"},  {86399, "23 h 59 min"}, {86400, "1 days"}, {200000, "2 days"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(contacts::span(s), text) << s;
}

TEST(ConversationIds, ReactionsCountEachAuthorOnceWithTheLaterText) {
    Key32 ann{}, ben{}, cat{};
    ann.fill(1);
    ben.fill(2);
    cat.fill(3);
    // Builds a message that has nothing but reactions, in the order given. That order matters, as
    // it decides which text is listed first and which of one author's texts is the later.
    const auto with = [](std::vector<std::pair<Key32, std::string>> rs) {
        rel::Message m;
        for (auto& [who, text] : rs) m.reactions.push_back(rel::Reaction{text, {}, who});
        return m;
    };
    // Two people with one text and a third with another: first text first.
    auto shown = contacts::reactions_of(with({{ben, "+1"}, {cat, "wow"}, {ann, "+1"}}), ann);
    // Ann is the one looking. "+1" comes from Ben and from her, so it counts 2 and is hers, while
    // "wow" is Cat's alone.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "+1");
    EXPECT_EQ(shown[0].count, 2u);
    EXPECT_TRUE(shown[0].mine);
    EXPECT_EQ(shown[1].text, "wow");
    EXPECT_EQ(shown[1].count, 1u);
    EXPECT_FALSE(shown[1].mine);
    // The same person twice counts once, with the later text.
    shown = contacts::reactions_of(with({{ben, "a"}, {ben, "b"}}), std::nullopt);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "b");
    EXPECT_EQ(shown[0].count, 1u);
    // With no viewer given, no reaction can be one's own.
    EXPECT_FALSE(shown[0].mine);
    // Texts are cut to 16 characters, counted as Unicode scalar values.
    const std::string long_text = "\xc3\xa9" + std::string(20, 'x');
    shown = contacts::reactions_of(with({{ben, long_text}}), std::nullopt);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "\xc3\xa9" + std::string(15, 'x'));
    // The literal is split because a hex escape takes in every hex digit that follows, so an "a"
    // directly after \xac would become part of it. The six bytes make three characters of two,
    // three and one byte.
    EXPECT_EQ(contacts::scalars("\xc3\xa9\xe2\x82\xac" "a"), 3u);
}

TEST(ConversationIds, AttachmentsShowASizeOnlyForABlobReference) {
    rel::Message m;
    m.attachments.push_back(rel::Attachment{"notes.txt", "text/plain", {}});
    const auto rows = contacts::attachments_of(m);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "notes.txt");
    EXPECT_EQ(rows[0].type, "text/plain");
    // Content that is no blob reference leaves the size unset instead of showing zero.
    EXPECT_FALSE(rows[0].size.has_value());
}

// Each test starts with two running hubs, a and b, already connected to each other. Writes go
// through the contacts functions on one hub, and the helpers read the outcome from either, waiting
// where it has to travel first.
class Conversations : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        b = start(pb);
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // a and b without checking them again.
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(connect(*a, *b));
    }

    // Both name the other "someone".
    const Ref them = name("someone");

    template <class T>
    T run(asio::awaitable<T> task) {
        return runtime.handle().block_on(std::move(task));
    }

    contacts::Message say(const std::shared_ptr<Daemon>& hub, std::string text, std::optional<Ref> reply_to = std::nullopt,
                          std::vector<std::filesystem::path> attach = {}) {
        auto said = run(contacts::say(hub,
                                      contacts::SayArgs{them, std::move(text), std::move(reply_to), std::move(attach)}));
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. A failure is recorded here and an empty message returned, so the test goes on and
        // still counts as failed.
        if (!said) {
            ADD_FAILURE() << said.error().message();
            return {};
        }
        return *said;
    }

    std::vector<velkaron_interface::table::Message> listed(Daemon& hub, std::optional<Ref> before = std::nullopt) {
        auto got = contacts::messages(hub, them, before);
        // An error becomes an empty list, which lets the polling callers simply try again. Tests
        // that care about the refusal call contacts::messages themselves.
        return got ? *got : std::vector<velkaron_interface::table::Message>{};
    }

    // The message with that id as the hub lists it, once it is there.
    std::optional<velkaron_interface::table::Message> seen(Daemon& hub, const contacts::MessageId& id) {
        std::optional<velkaron_interface::table::Message> out;
        // Looks again for up to 20 seconds and keeps a copy of the row, as each listing is gone
        // after its pass. If the time runs out the result is empty, so callers assert on it before
        // going on.
        within(20s, [&] {
            for (auto& m : listed(hub)) {
                if (m.id == id) out = m;
            }
            return out.has_value();
        });
        return out;
    }

    // Takes the head ids of every space the hub holds. Two equal snapshots mean that nothing was
    // added to any of them in between, which is how the tests show that a call wrote nothing.
    // Entries arriving from the other hub change them too, so a test first waits for what it knows
    // is on its way.
    static std::map<Key32, std::vector<Key32>> heads(Daemon& hub) {
        std::map<Key32, std::vector<Key32>> out;
        // The local keeps what core() returned alive for the whole loop.
        auto core = hub.core();
        for (const auto& [id, holder] : core->holders) out[id] = holder.head_ids();
        return out;
    }

    // Reads the message from the relationship space itself, not from the listing, to get at its
    // entry, the ids of its reactions and the content of its attachments. The hub must hold that
    // space, because the result of open_in is dereferenced unchecked.
    rel::Message stored(Daemon& hub, const contacts::MessageId& id) {
        auto core = hub.core();
        for (auto& m : rel::messages(*velkarond::core::open_in(core->holders, relationship->id()))) {
            if (m.id == id) return m;
        }
        ADD_FAILURE() << "no such message";
        return {};
    }
};

TEST_F(Conversations, SaidRepliedReactedReadEditedAndDeletedShowOnBothSides) {
    const auto first = say(a, "hello");
    const auto reply = say(a, "and more", id_ref(first.id));
    EXPECT_EQ(reply.reply_to, first.id);
    // Waits for the later of the two messages, then expects both in one listing.
    const auto on_b = seen(*b, reply.id);
    ASSERT_TRUE(on_b);
    const auto both = listed(*b);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].text, "hello");
    EXPECT_FALSE(both[0].mine);
    // The other person's message has no state on B; the state "read" is looked for below on A,
    // where the messages are A's own.
    EXPECT_FALSE(both[0].state.has_value());
    EXPECT_EQ(both[1].reply_to, first.id);
    // Unread on B until B marks read; then A sees "read".
    auto listed_b = contacts::conversations(*b);
    ASSERT_EQ(listed_b.size(), 1u);
    EXPECT_EQ(listed_b[0].unread, 2u);
    ASSERT_TRUE(listed_b[0].last);
    EXPECT_EQ(listed_b[0].last->text, "and more");
    EXPECT_FALSE(listed_b[0].last->mine);
    const auto marked = contacts::mark_read(*b, them);
    ASSERT_TRUE(marked) << marked.error().message();
    EXPECT_TRUE(marked->marked);
    EXPECT_FALSE(marked->kept);
    EXPECT_FALSE(marked->why.has_value());
    EXPECT_EQ(contacts::conversations(*b)[0].unread, 0u);
    // The listing can be empty or short while polling, so the size is tested before any index is
    // used. One mark by B turns both of A's messages to "read".
    EXPECT_TRUE(within(20s, [&] {
        const auto mine = listed(*a);
        return mine.size() == 2 && mine[0].state == "read" && mine[1].state == "read";
    }));
    // B's reaction shows on A, counted once and not A's own.
    ASSERT_TRUE(contacts::react(*b, them, id_ref(first.id), " +1 "));
    // The reaction was sent as " +1 " and arrives without the spaces, unlike the edited text
    // below, which keeps its own.
    EXPECT_TRUE(within(20s, [&] {
        const auto mine = listed(*a);
        return !mine.empty() && mine[0].reactions.size() == 1 && mine[0].reactions[0].text == "+1" &&
               mine[0].reactions[0].count == 1 && !mine[0].reactions[0].mine;
    }));
    // An edit shows as edited on B; a delete takes the message away there.
    ASSERT_TRUE(contacts::edit_message(*a, them, id_ref(first.id), " hello again "));
    EXPECT_TRUE(within(20s, [&] {
        const auto theirs = listed(*b);
        return !theirs.empty() && theirs[0].edited && theirs[0].text == " hello again ";
    }));
    ASSERT_TRUE(contacts::delete_message(*a, them, id_ref(reply.id)));
    // Only the reply was deleted, so the edited first message remains.
    EXPECT_TRUE(within(20s, [&] { return listed(*b).size() == 1; }));
}

// A message written and pushed is said, even when the space is gone by the
// time it could be read back; the answer is what was written.
TEST_F(Conversations, AMessageWrittenIsSaidThoughTheSpaceIsForgottenRightAfter) {
    const auto first = say(a, "hello");
    EXPECT_EQ(first.text, "hello");
    EXPECT_TRUE(first.time) << "read back from the space while it is there";
    // Put in place only after the first message, which had to be read back normally. From here on
    // the space is forgotten during the next say, after the message has gone out.
    const auto news = ForgettingNews::put_in(*a, relationship->id());
    auto said = run(contacts::say(a, contacts::SayArgs{them, "and then", id_ref(first.id), {}}));
    // Shows that the space really was forgotten during the call; otherwise the test could pass
    // without having met the case at all.
    ASSERT_TRUE(news->forgot);
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->text, "and then");
    EXPECT_EQ(said->reply_to, first.id);
    EXPECT_EQ(said->author, alice->log.id());
    EXPECT_FALSE(said->edited);
    EXPECT_TRUE(said->reactions.empty());
    EXPECT_FALSE(velkarond::core::open_in(a->core()->holders, relationship->id())) << "forgotten here";
    // B got the entry: the message there is the one the answer names.
    const auto on_b = seen(*b, said->id);
    ASSERT_TRUE(on_b);
    EXPECT_EQ(on_b->text, "and then");
    EXPECT_EQ(stored(*b, said->id).entry, said->entry);
}

TEST_F(Conversations, AFiveMegabyteAttachmentIsWrittenOutOnBFromAsChunks) {
    TempDir files;
    const auto path = files.path() / "five.bin";
    std::string data(5 * 1024 * 1024, '\0');
    // Each byte is bits 13 to 20 of the product, a pattern that repeats only every 2 MiB. Missing
    // data or a piece shifted by less than that would not compare equal, as it might in a file of
    // one repeated byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(path, data);
    const auto sent = say(a, "the file", std::nullopt, {path});
    ASSERT_EQ(sent.attachments.size(), 1u);
    // The message must have arrived before stored() looks for it, since stored() does not wait.
    ASSERT_TRUE(seen(*b, sent.id));
    const auto on_b = stored(*b, sent.id);
    ASSERT_EQ(on_b.attachments.size(), 1u);
    EXPECT_EQ(on_b.attachments[0].name, "five.bin");
    auto blob = velkaron_blob::reference::BlobRef::from_record(on_b.attachments[0].content);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size, data.size());
    // Without this the read below would prove nothing about fetching, as the bytes might have been
    // in B's store from the start.
    ASSERT_FALSE(*b->net->objects->has(blob->id)) << "B holds none of it before";
    auto fetcher = velkarond::fetch::Fetcher::from_contact(b, velkaron_link::session::Priority::Interactive,
                                                           alice->log.id());
    // The reader has B's store and a fetcher that asks Alice, so what the store lacks has to come
    // from her hub.
    velkaron_blob::reader::BlobReader reader(*b->net->objects, fetcher, *blob);
    const auto target = files.path() / "saved.bin";
    auto wrote = contacts::write_new(target, std::ref(reader));
    ASSERT_TRUE(wrote) << wrote.error().message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 5 MiB on a
    // mismatch.
    EXPECT_TRUE(read_file(target) == data);
    // What was fetched for the read also stays in B's store.
    EXPECT_TRUE(*b->net->objects->has(blob->id));
}

// With a single contact there is one row throughout. A message of one's own becomes its last one
// but does not count as unread, and carries no `from`.
TEST_F(Conversations, ConversationsSortByTheNewestMessageAndCountUnreadOnes) {
    // One contact here; no message yet: no last, nothing unread.
    auto rows = contacts::conversations(*a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].last);
    EXPECT_EQ(rows[0].unread, 0u);
    EXPECT_TRUE(rows[0].connected);
    say(a, "mine");
    rows = contacts::conversations(*a);
    ASSERT_TRUE(rows[0].last);
    EXPECT_TRUE(rows[0].last->mine);
    EXPECT_EQ(rows[0].unread, 0u);
    EXPECT_FALSE(rows[0].last->from.has_value());
}

TEST_F(Conversations, EditsKeepSpacesAndRefuseBlanksAndOthersMessages) {
    const auto mine = say(a, "one");
    const auto theirs = say(b, "two");
    // B's message must be here before the snapshot, or its arrival would change the heads and look
    // like a write by one of the refused calls.
    ASSERT_TRUE(seen(*a, theirs.id));
    const auto before = heads(*a);
    struct Case {
        Ref ref;
        std::string text;
        std::string_view refusal;
    } const cases[] = {
        {id_ref(mine.id), "   ", "a message cannot be empty"},
        {id_ref(theirs.id), "mine now", "only what you wrote can be changed"},
        {name("00112233445566778899aabbccddeeff"), "x", "there is no such message"},
        {name("0011"), "x", "that is not a message"},
    };
    for (const auto& c : cases) {
        const auto edited = contacts::edit_message(*a, them, c.ref, c.text);
        ASSERT_FALSE(edited) << c.ref.text();
        EXPECT_EQ(edited.error().message(), c.refusal);
    }
    const auto deleted = contacts::delete_message(*a, them, id_ref(theirs.id));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "only what you wrote can be changed");
    const auto nobody = contacts::edit_message(*a, name("nobody"), id_ref(mine.id), "x");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(), "no contact called \"nobody\"");
    // One comparison covers all six refused calls: the four edits, the delete and the edit for an
    // unknown contact.
    EXPECT_EQ(heads(*a), before);
    // Spaces alone are refused as empty, but spaces around a text are part of it and are stored.
    ASSERT_TRUE(contacts::edit_message(*a, them, id_ref(mine.id), "  spaced  "));
    const auto now = stored(*a, mine.id);
    EXPECT_EQ(now.text, "  spaced  ");
    EXPECT_TRUE(now.edited);
}

TEST_F(Conversations, ReactionsOfSixteenCharactersOnceEachAndTheLastOfTwoOwn) {
    const auto theirs = say(b, "react to me");
    ASSERT_TRUE(seen(*a, theirs.id));
    const auto at = id_ref(theirs.id);
    auto before = heads(*a);
    // Empty with none of one's own writes nothing.
    ASSERT_TRUE(contacts::react(*a, them, at, "  "));
    EXPECT_EQ(heads(*a), before);
    // Seventeen is one over the limit. Here the text is refused, whereas reactions_of cuts a long
    // one when showing it.
    const auto too_long = contacts::react(*a, them, at, std::string(17, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "that is too long for a reaction");
    EXPECT_EQ(heads(*a), before);
    // Two characters of two bytes and 14 of one make 16 characters in 18 bytes, so a limit counted
    // in bytes would refuse this.
    const std::string sixteen = "\xc3\xa9\xc3\xa9" + std::string(14, 'y');
    ASSERT_TRUE(contacts::react(*a, them, at, sixteen));
    ASSERT_EQ(stored(*a, theirs.id).reactions.size(), 1u);
    // The same text again writes nothing.
    before = heads(*a);
    ASSERT_TRUE(contacts::react(*a, them, at, sixteen));
    EXPECT_EQ(heads(*a), before);
    // Two own reactions, as two devices wrote them before they met: a new
    // reaction keeps only the last, changed to the new text.
    ASSERT_TRUE(a->write_and_push(relationship->id(), {rel::create_reaction(theirs.id, "second")}));
    // The second reaction was written directly to the space, because react would have changed the
    // existing one instead of adding another.
    auto reactions = stored(*a, theirs.id).reactions;
    ASSERT_EQ(reactions.size(), 2u);
    // Kept to show that the new text goes into this reaction: the id must stay the same, where a
    // delete followed by a new reaction would give another.
    const auto last = reactions.back().id;
    ASSERT_TRUE(contacts::react(*a, them, at, "new"));
    reactions = stored(*a, theirs.id).reactions;
    ASSERT_EQ(reactions.size(), 1u);
    EXPECT_EQ(reactions[0].id, last);
    EXPECT_EQ(reactions[0].text, "new");
    // Empty with one's own removes it.
    ASSERT_TRUE(contacts::react(*a, them, at, ""));
    EXPECT_TRUE(stored(*a, theirs.id).reactions.empty());
}

TEST_F(Conversations, MarkingReadTakesTheOthersNewestAndHonoursTheSetting) {
    say(a, "only mine");
    auto before = heads(*a);
    auto marked = contacts::mark_read(*a, them);
    ASSERT_TRUE(marked);
    // With nothing from the other person there is nothing to mark. The call still succeeds, and
    // both flags stay false.
    EXPECT_FALSE(marked->marked);
    EXPECT_FALSE(marked->kept);
    EXPECT_EQ(heads(*a), before);
    const auto theirs = say(b, "theirs");
    ASSERT_TRUE(seen(*a, theirs.id));
    // A's own message is now the newest, so a marker that simply took the last message would name
    // the wrong one.
    say(a, "mine again");
    EXPECT_EQ(contacts::conversations(*a)[0].unread, 1u);
    marked = contacts::mark_read(*a, them);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->marked);
    EXPECT_EQ(contacts::conversations(*a)[0].unread, 0u);
    // The marker names their message, not the newest one, which is mine.
    EXPECT_TRUE(within(20s, [&] {
        const auto on_b = listed(*b);
        // The three are "only mine", "theirs" and "mine again". The state is read on B, where
        // "theirs" is B's own message.
        return on_b.size() == 3 && std::ranges::any_of(on_b, [&](const auto& m) {
                   return m.id == theirs.id && m.state == "read";
               });
    }));
    // Read already: nothing more.
    before = heads(*a);
    marked = contacts::mark_read(*a, them);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(marked->marked);
    EXPECT_EQ(heads(*a), before);
    // With markers off the mark stays in the account space, with the note.
    ASSERT_TRUE(velkarond::settings::read_markers(*a, false));
    const auto next = say(b, "more of theirs");
    ASSERT_TRUE(seen(*a, next.id));
    // Taken after the new message has arrived, since that moves these heads. Only the relationship
    // space is compared, because the mark is still written to the account space and a snapshot of
    // all spaces would differ.
    const auto relationship_heads = heads(*a).at(relationship->id());
    marked = contacts::mark_read(*a, them);
    ASSERT_TRUE(marked) << marked.error().message();
    EXPECT_TRUE(marked->kept);
    EXPECT_FALSE(marked->marked);
    EXPECT_EQ(marked->why, "read markers are off: others do not see what you have read");
    EXPECT_EQ(heads(*a).at(relationship->id()), relationship_heads);
    // The unread count drops even though nothing was written where the other person could see it.
    EXPECT_EQ(contacts::conversations(*a)[0].unread, 0u);
}

TEST_F(Conversations, PagesEndBeforeAPrefixAnIdOrTheOldestMessage) {
    std::vector<contacts::MessageId> ids;
    // Seventeen ids and only 16 possible first hex digits: at least two ids must begin alike,
    // whatever they are. The search for a shared prefix below depends on it, so fewer messages
    // could make the test fail by chance.
    for (int i = 0; i < 17; ++i) ids.push_back(say(a, "m" + std::to_string(i)).id);
    const auto all = listed(*a);
    ASSERT_EQ(all.size(), 17u);
    const auto hex_of = [&](std::size_t i) { return velkaron_interface::hex(all[i].id); };
    // The oldest message: an empty page.
    EXPECT_TRUE(listed(*a, id_ref(all[0].id)).empty());
    // The listing runs from oldest to newest and a page ends before the message named, so the one
    // at index 5 leaves those at 0 to 4.
    EXPECT_EQ(listed(*a, Ref(Ref::Id{velkaron_interface::Bytes(all[5].id.begin(), all[5].id.end())})).size(), 5u);
    // Six digits name one message; a prefix two ids share names none.
    const auto six = contacts::messages(*a, them, name(" " + hex_of(9).substr(0, 6) + " "));
    ASSERT_TRUE(six) << six.error().message();
    // The message at index 9 has nine before it. The spaces around the six digits are ignored.
    EXPECT_EQ(six->size(), 9u);
    std::optional<std::string> shared;
    for (std::size_t i = 0; i < all.size() && !shared; ++i) {
        for (std::size_t j = i + 1; j < all.size() && !shared; ++j) {
            if (hex_of(i)[0] == hex_of(j)[0]) shared = hex_of(i).substr(0, 1);
        }
    }
    ASSERT_TRUE(shared);
    // A prefix of two ids, a text that is not hex and a full id that no message has all get the
    // same refusal, with the text quoted as given.
    for (const auto& bad : {*shared, std::string("zz"), std::string(32, 'f')}) {
        const auto got = contacts::messages(*a, them, name(bad));
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(), "there is no message \"" + bad + "\" here");
    }
}

}  // namespace contacts_conversations

}  // namespace
