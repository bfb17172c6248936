// Contact lookups and the contact list on a hub whose account names a few
// people: references by id and by name in any case, recovery contacts kept
// out, the list's defaults and flags, and the display name.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/grant.hpp"
#include "space/state.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace contacts_lookup {

namespace contacts = velkarond::contacts;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::Record;
using velkaron_interface::Ref;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;

// Thirty-two bytes counting up from `first` and wrapping past 0xff, so person(0xf0) runs 0xf0 to
// 0xff and then 0x00 to 0x0f. Ids with different starts differ in each position, so their 8-byte
// prefixes differ too.
Key32 person(std::uint8_t first) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// The three ids below are only values: no contact exists until a test adds it, so each test
// decides which people the account names and with which fields.
class ContactsLookup : public StoreHub {
  protected:
    // A contact node with exactly these fields besides the identity and the space.
    void add(const Key32& id, Record fields) {
        // Fields 1 and 3 are filled in here for all callers, who pass only the fields their case
        // is about. The id in field 1 is also the source of the node's short key.
        fields.insert(1, id);
        fields.insert(3, person(0xf0));
        // A failed ASSERT returns from add() alone, not from the test that called it: the test is
        // marked failed but runs on without the contact.
        ASSERT_TRUE(hub->write_and_push(account_id, {SpaceOp::create(NodeKind::uint(velkaron_space::account::kind::CONTACT),
                                                                      velkaron_space::state::ROOT,
                                                                      velkaron_space::account::short_key(id),
                                                                      std::move(fields))}));
    }
    // With field 7 as 1, known() reports that the contact connects and the list shows it as
    // trusted. A list row whose record lacks the field is not trusted.
    void add_named(const Key32& id, std::string_view name) { add(id, Record().with(2, name).with(7, Int::from_unsigned(1))); }

    // Folds both outcomes into one string so that a table can hold either. The "! " in front keeps
    // an error message from passing for a display name.
    std::string found(const Ref& r) {
        auto c = contacts::find_ref(*hub, r);
        return c ? c->display_name : "! " + c.error().message();
    }

    const Key32 alice = person(0x10);
    const Key32 bob = person(0x20);
    const Key32 zed = person(0x30);
};

// Quotes with the shared text encoder, for expected messages that hold long ids. Where escaping
// itself is tested, the expected text is spelled out by hand instead.
std::string in_quotes_of(std::string_view s) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, s);
    return out;
}

TEST_F(ContactsLookup, ReferencesFindOneContactByIdOrByNameInAnyCase) {
    add_named(alice, "alice");
    add_named(bob, "Bob");
    add(zed, Record().with(2, "Zed").with(13, person(0x40)));
    const std::string bob_hex = velkaron_interface::hex(bob);
    std::string bob_upper = bob_hex.substr(0, 16);
    for (char& c : bob_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Eight bytes, 0x20 to 0x27, the same prefix as the 16 hex digits 2021222324252627, so the
    // byte and the text forms of a short id can be compared.
    const velkaron_interface::typed::Bytes bob_short(bob.begin(), bob.begin() + 8);
    struct Case {
        const char* what;
        Ref ref;
        std::string expected;
    };
    // An id matches at exactly 16 digits or in full; 15 and 17 digits find nothing, so it is not a
    // free prefix search. Given as a name, 16 digits still find the contact, but all 64 are taken
    // for a name nobody has. Field 13 is what makes Zed a recovery contact, hidden from both kinds
    // of reference.
    const Case cases[] = {
        {"ALICE for alice", Ref::Name{"ALICE"}, "alice"},
        {"bob in lower case", Ref::Name{"bob"}, "Bob"},
        {"16 hex digits as a name", Ref::Name{bob_hex.substr(0, 16)}, "Bob"},
        {"16 hex digits in capitals as a name", Ref::Name{bob_upper}, "Bob"},
        {"64 hex digits as a name", Ref::Name{bob_hex}, "! no contact called " + in_quotes_of(bob_hex)},
        {"an id of 16 characters", Ref::Hex{bob_hex.substr(0, 16)}, "Bob"},
        {"an id of 15 characters", Ref::Hex{bob_hex.substr(0, 15)},
         "! no contact called " + in_quotes_of(bob_hex.substr(0, 15))},
        {"an id of 17 characters", Ref::Hex{bob_hex.substr(0, 17)},
         "! no contact called " + in_quotes_of(bob_hex.substr(0, 17))},
        {"the whole id", Ref::Hex{bob_hex}, "Bob"},
        {"8 id bytes", Ref::Id{bob_short}, "Bob"},
        {"32 id bytes", Ref::Id{velkaron_interface::typed::Bytes(bob.begin(), bob.end())}, "Bob"},
        {"a recovery contact by name", Ref::Name{"Zed"}, "! no contact called \"Zed\""},
        {"a recovery contact by id", Ref::Hex{velkaron_interface::hex(zed)},
         "! no contact called " + in_quotes_of(velkaron_interface::hex(zed))},
        {"the empty name", Ref::Name{""}, "! no contact called \"\""},
    };
    for (const Case& k : cases) EXPECT_EQ(found(k.ref), k.expected) << k.what;
    // Lookups by identity still see the recovery contact.
    const auto known = contacts::known(*hub, zed);
    // Fatal, because the lines after it dereference the result.
    ASSERT_TRUE(known);
    EXPECT_EQ(known->name, "Zed");
    EXPECT_FALSE(known->connects);
    EXPECT_TRUE(contacts::known(*hub, alice)->connects);
    EXPECT_FALSE(contacts::known(*hub, person(0x50)));
}

// The stored names differ only in case, so any spelling of the name matches both and neither is
// picked. An id still tells them apart.
TEST_F(ContactsLookup, TwoContactsOfOneNameAskForAnId) {
    add_named(alice, "Alice");
    add_named(bob, "alice");
    EXPECT_EQ(found(Ref::Name{"ALICE"}), "! more than one contact is called \"ALICE\": give their id instead");
    EXPECT_EQ(found(Ref::Hex{velkaron_interface::hex(alice).substr(0, 16)}), "Alice");
    // The name typed is the four characters a, quote, b, backslash. The message puts a backslash
    // before the quote and before the backslash.
    EXPECT_EQ(found(Ref::Name{"a\"b\\"}), "! no contact called \"a\\\"b\\\\\"");
}

// Both names need more than a letter-by-letter mapping. A capital sigma becomes ς at the end of a
// word and σ elsewhere, and İ becomes two code points, i and U+0307.
TEST_F(ContactsLookup, NamesAreLowerCasedInFull) {
    add_named(alice, "ΟΔΥΣΣΕΥΣ");
    add_named(bob, "İpek");
    EXPECT_EQ(found(Ref::Name{"οδυσσευς"}), "ΟΔΥΣΣΕΥΣ");
    EXPECT_EQ(found(Ref::Name{"i\u0307pek"}), "İpek");
}

// Field 8 as 1 marks the contact refused. find_ref ignores that mark, while listed_ref and listed
// turn it into an error that repeats the reference as it was given, not the stored name.
TEST_F(ContactsLookup, ListedRefusesARefusedContactThatFindStillFinds) {
    add(alice, Record().with(2, "Carol").with(8, Int::from_unsigned(1)));
    EXPECT_EQ(found(Ref::Name{"carol"}), "Carol");
    auto listed = contacts::listed_ref(*hub, Ref::Name{"carol"});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "you have refused carol");
    // The held form of an id begins with a zero byte, and the message carries it along. It has to
    // be built as a one-character string, since a "\0" literal would convert to an empty one.
    const std::string id_given = std::string(1, '\0') + velkaron_interface::hex(alice);
    auto by_id = contacts::listed_ref(*hub, Ref::Hex{velkaron_interface::hex(alice)});
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().message(), "you have refused " + id_given);
    auto as_text = contacts::listed(*hub, "CAROL");
    ASSERT_FALSE(as_text);
    EXPECT_EQ(as_text.error().message(), "you have refused CAROL");
}

// Names keep their case, while ids become lower-case hex behind a zero byte. An id and a name with
// the same characters therefore have different held forms.
TEST_F(ContactsLookup, ReferencesAreHeldAsAClientSendsThem) {
    EXPECT_EQ(contacts::held(Ref::Name{"Ann"}), "Ann");
    EXPECT_EQ(contacts::held(Ref::Hex{"ABcd"}), std::string(1, '\0') + "abcd");
    EXPECT_EQ(contacts::held(Ref::Id{{0xab, 0x01}}), std::string(1, '\0') + "ab01");
}

TEST_F(ContactsLookup, TheListShowsDefaultsAndLeavesOutRefusedAndRecoveryContacts) {
    // There is no field 2 here, so the name suggested in field 12 is shown, trimmed, and the row
    // is not marked as the user's own naming.
    add(alice, Record().with(12, " Sunny ").with(10, velkaron_space::account::Met{3, bob, person(0x60), "a party"}.to_record()));
    add(bob, Record());
    add(zed, Record().with(2, "Zed").with(8, Int::from_unsigned(1)));
    add(person(0x40), Record().with(2, "Rec").with(13, person(0x41)));
    // Each field moves one default: 6 as 0 turns introductions off, 7 as 1 makes the contact
    // trusted, and 9 replaces the category "People" after trimming.
    add(person(0x50), Record().with(2, " Eve ").with(6, Int::from_unsigned(0)).with(7, Int::from_unsigned(1)).with(9, " Work ").with(10, Record().with(4, "no how")));

    const auto rows = contacts::list(*hub, false);
    // Five were added; refused Zed and recovery contact Rec are left out. Fatal, because the rows
    // are indexed next.
    ASSERT_EQ(rows.size(), 3u);
    const auto& sunny = rows[0];
    EXPECT_EQ(sunny.name, "Sunny");
    EXPECT_FALSE(sunny.own);
    EXPECT_EQ(sunny.suggested, "Sunny");
    EXPECT_EQ(sunny.category, "People");
    EXPECT_TRUE(sunny.introductions);
    EXPECT_FALSE(sunny.trusted);
    EXPECT_FALSE(sunny.refused);
    EXPECT_FALSE(sunny.connected || sunny.relayed || sunny.nearby);
    ASSERT_TRUE(sunny.met);
    EXPECT_EQ(sunny.met->how, "introduced");
    EXPECT_EQ(sunny.met->by, velkaron_space::account::short_key(bob));  // bob's record has no name of its own
    EXPECT_FALSE(sunny.met->group);
    EXPECT_EQ(sunny.met->via, "a party");
    EXPECT_EQ(sunny.identity, velkaron_interface::short_id(alice));
    EXPECT_FALSE(sunny.picture || sunny.recovered || sunny.unreadable);

    EXPECT_EQ(rows[1].name, velkaron_space::account::short_key(bob));
    EXPECT_FALSE(rows[1].suggested);
    EXPECT_FALSE(rows[1].met);

    EXPECT_EQ(rows[2].name, "Eve");
    EXPECT_TRUE(rows[2].own);
    EXPECT_EQ(rows[2].category, "Work");
    EXPECT_FALSE(rows[2].introductions);
    EXPECT_TRUE(rows[2].trusted);
    EXPECT_FALSE(rows[2].met);  // a field 10 without field 1 is no Met record

    // Asking for refused contacts brings back Zed alone, between bob and Eve; the recovery contact
    // stays out.
    const auto all = contacts::list(*hub, true);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].name, "Zed");
    EXPECT_TRUE(all[2].refused);
}

// The introducer is shown by name if a record has one, else by short key, as for person(0x70). A
// group is named only if its id is among those passed in: 0x60 is, 0x61 is not. An unlisted code
// such as 7 reads "unknown".
TEST_F(ContactsLookup, MetNamesTheIntroducerAndTheGroupGiven) {
    add_named(bob, "Bob");
    const auto records = hub->core()->contacts();
    const contacts::HeldGroup groups[] = {{person(0x60), "Climbers"}};
    struct Case {
        velkaron_space::account::Met met;
        std::string how;
        std::optional<std::string> by, group;
    };
    const Case cases[] = {
        {{1, bob, person(0x60), std::nullopt}, "their invitation", "Bob", "Climbers"},
        {{2, person(0x70), person(0x61), std::nullopt}, "your invitation", velkaron_space::account::short_key(person(0x70)), std::nullopt},
        {{7, std::nullopt, std::nullopt, std::nullopt}, "unknown", std::nullopt, std::nullopt},
    };
    for (const Case& k : cases) {
        const auto row = contacts::met_of(k.met, records, groups);
        EXPECT_EQ(row.how, k.how);
        EXPECT_EQ(row.by, k.by);
        EXPECT_EQ(row.group, k.group);
    }
}

TEST(ContactsNotTried, EndpointsWithoutAnAddressSayWhy) {
    // The parse result is dereferenced unchecked, so the texts passed in must be ones that parse.
    const auto at = [](std::string_view text) { return *velkaron_space::grant::Endpoint::parse(text); };
    EXPECT_EQ(contacts::not_tried(at("192.0.2.7:4433")), std::nullopt);
    EXPECT_EQ(contacts::not_tried(at("[2001:db8::1]:4433")), std::nullopt);
    EXPECT_EQ(contacts::not_tried(at("host.example.org:4433")),
              "a name: names are for the recovery sheet, and are not looked up");
    EXPECT_EQ(contacts::not_tried(velkaron_space::grant::Endpoint::from_record(Record())),
              "an address this version cannot use");
}

// Passing a name sets it; passing nullopt only reads the current one back.
TEST_F(ContactsLookup, TheDisplayNameIsOneTrimmedLine) {
    auto set = velkarond::names::me(*hub, "  Ada Lovelace \t");
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->name, "Ada Lovelace");
    EXPECT_TRUE(set->set);
    EXPECT_EQ(velkarond::names::my_name(*hub), "Ada Lovelace");
    auto asked = velkarond::names::me(*hub, std::nullopt);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->name, "Ada Lovelace");
    EXPECT_TRUE(asked->set);
    // U+3000 is a wide space, so trimming leaves nothing of the first name. The line break in the
    // second stands between letters, where trimming does not reach.
    for (const auto& [name, refusal] : {std::pair{" \u3000 ", "a name cannot be empty"}, {"Ada\nL", "a name is one line"}}) {
        auto refused = velkarond::names::me(*hub, std::string(name));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), refusal);
    }
    EXPECT_EQ(velkarond::names::my_name(*hub), "Ada Lovelace");
}

}  // namespace contacts_lookup

}  // namespace
