// Contact settings on two people's running hubs on 127.0.0.1: the setting
// keys, categories and names, what a refusal does to the sessions, and the
// answers about this account's hosts; refusals leave the spaces as they were.

#include <gtest/gtest.h>

#include <map>

#include "space/grant.hpp"
#include "velkarond/contacts/settings.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace contacts_settings {

namespace contacts = velkarond::contacts;
using velkaron_interface::Ref;

Ref name(std::string text) { return Ref(Ref::Name{std::move(text)}); }

// Alice's hub `a` is the one that starts in SetUp. Settings are changes to her own spaces and need
// no peer, so a test that wants a session starts `b` itself.
class ContactSettings : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        ASSERT_TRUE(a);
    }

    // Alice's account calls bob "someone". Lookups by this name ignore case, which is why it still
    // finds him after he is renamed to "SomeOne".
    const Ref them = name("someone");

    // Blocks the test thread until the coroutine has ended. `name_hosts` and `no_host` need it
    // because they are awaitable, while `set`, `set_category` and `rename` answer directly.
    template <class T>
    T run(asio::awaitable<T> task) {
        return runtime.handle().block_on(std::move(task));
    }

    // Reads the record afresh from the hub on each call and matches on identity, not on name, so
    // it works across renames. A miss records a failure and returns a default record, and the
    // caller's checks go on.
    velkaron_space::account::ContactRecord bob_on_a() {
        for (auto& c : a->core()->contacts()) {
            if (c.identity == bob->log.id()) return c;
        }
        ADD_FAILURE() << "bob is no contact";
        return {};
    }

    // The head ids of each space the hub holds. Comparing a map taken before a call with one taken
    // after is how the tests show that a refusal wrote nothing anywhere.
    std::map<Key32, std::vector<Key32>> heads() {
        std::map<Key32, std::vector<Key32>> out;
        auto core = a->core();
        for (const auto& [id, holder] : core->holders) out[id] = holder.head_ids();
        return out;
    }

    // A second contact of A, called `called`.
    void add_contact(std::string_view called) {
        // Fixed made-up ids: no hub stands behind this contact. The record is written straight
        // into Alice's account, without an invitation, because its name is what the test needs.
        Key32 other{}, space{};
        other.fill(0x5c);
        space.fill(0x5d);
        ASSERT_TRUE(a->write_and_push(alice_account->id(),
                                      {velkaron_space::account::create_contact(other, called, space, true, true)}));
    }
};

TEST_F(ContactSettings, EachKeySetsItsFieldAndOthersAreRefusedQuoted) {
    using Record = velkaron_space::account::ContactRecord;
    // `holds` is checked on the stored record, not on the reply. The cases share one contact and
    // run in order, so each word that switches something off comes before the one that switches it
    // back. "trust" then has to undo "hosts-only" and cannot pass on the state bob began with.
    struct Case {
        std::string_view key;
        std::function<bool(const Record&)> holds;
    } const cases[] = {
        {"hosts-only", [](const Record& c) { return !c.trusted; }},
        {"trust", [](const Record& c) { return c.trusted; }},
        {"no-introductions", [](const Record& c) { return !c.introductions; }},
        {"introductions", [](const Record& c) { return c.introductions; }},
        {"refuse", [](const Record& c) { return c.refused; }},
        {"unrefuse", [](const Record& c) { return !c.refused; }},
    };
    for (const auto& c : cases) {
        const auto reply = contacts::set(*a, them, c.key);
        ASSERT_TRUE(reply) << c.key << ": " << reply.error().message();
        EXPECT_TRUE(c.holds(bob_on_a())) << c.key;
        // Only a refusal answers with the groups that name hosts to them.
        EXPECT_EQ(reply->reach.has_value(), c.key == "refuse") << c.key;
        // These fields belong to the answers of `rename`, `set_category` and `name_hosts`, so a
        // setting leaves them empty.
        EXPECT_FALSE(reply->name || reply->category || reply->named) << c.key;
    }
    // Taken after the accepted settings, which do write, so that the comparison at the end covers
    // the refusals alone.
    const auto before = heads();
    // Keys are matched exactly: "Trust" is refused although "trust" is a setting. The empty key is
    // refused too, quoted as a pair of quotes with nothing between.
    for (const std::string_view key : {"Trust", "say \"hi\"", ""}) {
        const auto refused = contacts::set(*a, them, key);
        ASSERT_FALSE(refused);
        std::string quoted = "\"";
        // A quote inside the key is expected with a backslash before it, so the key say "hi" is
        // reported as "say \"hi\"".
        for (char ch : key) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        EXPECT_EQ(refused.error().message(), quoted + "\" is not a setting");
    }
    // Both the contact and the key are wrong here, and the error is about the contact, so the
    // contact is looked up before the key is judged.
    const auto nobody = contacts::set(*a, name("nobody"), "Trust");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(), "no contact called \"nobody\"");
    EXPECT_EQ(heads(), before);
}

TEST_F(ContactSettings, RefusingClosesTheSessions) {
    b = start(pb);
    ASSERT_TRUE(b);
    ASSERT_TRUE(connect(*a, *b));
    ASSERT_TRUE(contacts::set(*a, them, "refuse"));
    // The sessions may close some time after `set` has returned, so this polls for up to 20
    // seconds. The `connect` before it has to succeed, or an empty list would prove nothing.
    EXPECT_TRUE(within(20s, [&] { return sessions_with(*a, peer_key(*b)).empty(); }));
}

TEST_F(ContactSettings, CategoriesAreFolderNamesStoredTrimmed) {
    // An empty `stored` marks a refused case. Spaces are trimmed before the check, so " . " is
    // refused as "." and three spaces count as empty. Dots alone are no fault: "..." and
    // "my.folder" are kept.
    struct Case {
        std::string_view given;
        std::optional<std::string_view> stored;
        std::string_view refusal;
    } const cases[] = {
        {"  Work  ", "Work", ""},
        {"...", "...", ""},
        {"my.folder", "my.folder", ""},
        {"a/b", std::nullopt, "a category is a folder's name, so it cannot be \"a/b\""},
        {" . ", std::nullopt, "a category is a folder's name, so it cannot be \".\""},
        {"..", std::nullopt, "a category is a folder's name, so it cannot be \"..\""},
        {"   ", std::nullopt, "a category cannot be empty"},
    };
    for (const auto& c : cases) {
        // Taken anew in each round, because an accepted category changes the heads.
        const auto before = heads();
        const auto reply = contacts::set_category(*a, them, c.given);
        if (!c.stored) {
            ASSERT_FALSE(reply) << c.given;
            EXPECT_EQ(reply.error().message(), c.refusal);
            EXPECT_EQ(heads(), before) << c.given;
            continue;
        }
        ASSERT_TRUE(reply) << c.given << ": " << reply.error().message();
        EXPECT_EQ(reply->category, *c.stored);
        EXPECT_EQ(bob_on_a().category, *c.stored);
    }
}

TEST_F(ContactSettings, RenamesRefuseAnotherContactsNameAndABlankDropsTheName) {
    // Gives the name "cAROL" something to clash with; the clash is found although the case
    // differs.
    add_contact("Carol");
    auto before = heads();
    struct Refused {
        std::string_view given;
        std::string_view refusal;
    } const refused[] = {
        {"cAROL", "you already call someone else \"cAROL\""},
        {"two\nlines", "a name is one line"},
    };
    for (const auto& c : refused) {
        const auto reply = contacts::rename(*a, them, c.given);
        ASSERT_FALSE(reply) << c.given;
        EXPECT_EQ(reply.error().message(), c.refusal);
    }
    EXPECT_EQ(heads(), before);
    // One's own present name in other case is fine.
    auto reply = contacts::rename(*a, them, " SomeOne ");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->name, "SomeOne");
    EXPECT_EQ(bob_on_a().display_name, "SomeOne");
    // Blank: the name given is dropped; without a suggested name the reply
    // shows the first 4 bytes of the identity.
    reply = contacts::rename(*a, name("someone"), "  ");
    ASSERT_TRUE(reply) << reply.error().message();
    // With neither a given nor a suggested name, the short form of bob's key stands in, and `own`
    // is false because Alice did not choose it.
    EXPECT_EQ(reply->name, velkaron_space::account::short_key(bob->log.id()));
    EXPECT_EQ(reply->own, false);
    EXPECT_FALSE(reply->suggested.has_value());
    EXPECT_FALSE(bob_on_a().named);
}

TEST_F(ContactSettings, HostsAnswersAndARefusedContact) {
    auto said = run(contacts::name_hosts(a, them, false));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->named, "none");
    // No host of this account serves mailboxes yet.
    said = run(contacts::name_hosts(a, them, true));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->named, "no host");
    // No host of the account is called "desk", which is an error, unlike the "no host" answer
    // above, which is a success.
    const auto no_such = run(contacts::no_host(a, them, "desk"));
    ASSERT_FALSE(no_such);
    ASSERT_TRUE(contacts::set(*a, them, "refuse"));
    const auto before = heads();
    // Refused before anything is written, although without the refusal the same call succeeded
    // with "no host".
    const auto refused = run(contacts::name_hosts(a, them, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "you have refused someone");
    EXPECT_EQ(heads(), before);
}

TEST_F(ContactSettings, NamingTheOwnHostAndTakingItOut) {
    auto said = run(contacts::name_hosts(a, them, true));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->named, "no host");
    // This device serves mailboxes from now on, as its account says.
    a->config()->host = true;
    const Key32 device = a->keys->device.signing.public_key();
    const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
    // The device record is written first, since the operations below are worked out from the
    // account's state and concern this device.
    ASSERT_TRUE(a->write_and_push(alice_account->id(),
                                  {velkaron_space::account::create_device(device, "Desk", true, false)}));
    velkaron_space::space::Ops ops;
    {
        // `core` lives just as long as this block, so it is given up before `write_and_push` is
        // called.
        auto core = a->core();
        ops = velkaron_space::account::own_host_ops(core->account()->space->state(), device, true, true, endpoints,
                                                    true);
    }
    ASSERT_TRUE(a->write_and_push(alice_account->id(), std::move(ops)));
    said = run(contacts::name_hosts(a, them, true));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->named, "named");
    // The relationship names a host by the X25519 form of its link key, not by the device's
    // signing key that the account uses.
    const Key32 link = a->keys->link->public_key().x25519();
    const auto reach = a->core()->reach_of(relationship->id(), alice->log.id());
    ASSERT_EQ(reach.size(), 1u);
    EXPECT_EQ(reach[0].host, link);

    // Spaces are trimmed and case is ignored, so " desk " finds the device called "Desk".
    said = run(contacts::no_host(a, them, " desk "));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->named, "taken out");
    EXPECT_TRUE(a->core()->reach_of(relationship->id(), alice->log.id()).empty());
    // A host can also be given by the start of its key in hex, here six digits. It was taken out
    // just above, so the answer is "not named", which is a success and not an error.
    said = run(contacts::no_host(a, them, velkaron_interface::hex(device).substr(0, 6)));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->named, "not named");
}

}  // namespace contacts_settings

}  // namespace
