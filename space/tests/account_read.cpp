/*
 * Checks what the account readers return for hand-made account states, above all for conflicts,
 * unsets and values of the wrong type. A test lays nodes and fields into a StateBuilder, builds a
 * State from it and passes that to readers such as contacts, devices or spaces. The first two
 * tests are tables that run the same value lists through many readers, so a field read by the
 * wrong rule shows up by name. The later ones cover fallback names, ordering, skipped nodes and
 * links between spaces. Entry ids matter throughout, since several rules depend on which value was
 * written last.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "space/account.hpp"
#include "space/state_build.hpp"
#include "space/tests/account_cases.hpp"
#include "space/tests/short_ids.hpp"

namespace {

namespace account = velkaron_space::account;
using account::Id32;
using account::NodeId;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeKind;
using velkaron_space::state::ROOT;
using velkaron_space::state::State;
using velkaron_space::state::StateBuilder;

Value one() {
    return Value(std::uint64_t{1});
}
Value zero() {
    return Value(std::uint64_t{0});
}

NodeKind k(std::uint64_t n) {
    return NodeKind::uint(n);
}

// One value list: each item a value or an unset, written by entries in ascending order.
using Writes = std::vector<std::optional<Value>>;

// The first item is written by entry id32(1), the next by id32(2) and so on, which makes the last
// item of the list the last write. An unset uses up an entry id as well: {1, unset} is a 1 from
// entry 1 and an unset from entry 2. An empty list leaves the field unwritten.
void put(StateBuilder::NodeSpec& node, std::uint64_t field, const Writes& list) {
    std::uint8_t entry = 1;
    for (const auto& v : list) {
        if (v)
            node.value(field, *v, id32(entry++));
        else
            node.unset(field, id32(entry++));
    }
}

// A contact node whose required fields hold good values.
StateBuilder::NodeSpec& contact(StateBuilder& b, std::uint8_t n) {
    // Returns the node spec itself, so that a test can chain the fields it is about. Both ids are
    // needed: a contact whose field 1 or field 3 does not read is left out of the result.
    return b.node(nid(n), ROOT, k(1), "c").value(1, id32(n)).value(3, id32(n, 3));
}
// A required id is read from the last value that was set, passing over unsets. If that value is
// bad the whole record is left out; there is no falling back to an earlier good value.
TEST(AccountRules, RequiredIdsReadByTheLastSetValue) {
    const Value good(id32(9));
    struct Case {
        const char* name;
        Writes list;
        bool reads;
    };
    // With {good, unset} the last set value is still good, so the record reads. With {good, "id"}
    // the last set value is a text, so the record is dropped although a good id stands beside it.
    const std::vector<Case> cases = {
        {"one value", {good}, true},
        {"an unset last", {good, std::nullopt}, true},
        {"only unsets", {std::nullopt, std::nullopt}, false},
        {"a 31-byte id", {Value(std::vector<std::uint8_t>(31, 9))}, false},
        {"text where bytes are expected", {Value("id")}, false},
        {"a good value before a bad last one", {good, Value("id")}, false},
        {"a conflict ends in a good value", {Value(id32(8)), good}, true},
    };
    // Each reader, the node it reads with its required fields, and the field probed; a good
    // node of the kind stands beside the probe.
    using Count = std::function<std::size_t(const State&)>;
    // The probed field must also be listed in required, because the good node takes its value from
    // there.
    struct Reader {
        const char* name;
        std::uint64_t kind;
        std::vector<std::pair<std::uint64_t, Value>> required;
        std::uint64_t field;
        Count count;
    };
    const Count contacts = [](const State& s) { return account::contacts(s).size(); };
    const Count personas = [](const State& s) { return account::personas(s).size(); };
    const std::vector<Reader> readers = {
        {"contact identity", 1, {{1, id32(1)}, {3, id32(3)}}, 1, contacts},
        {"contact space", 1, {{1, id32(1)}, {3, id32(3)}}, 3, contacts},
        {"device key", 4, {{1, id32(1)}}, 1,
         [](const State& s) { return account::devices(s).size(); }},
        {"space record", 2, {{1, id32(1)}}, 1,
         [](const State& s) { return account::spaces(s).size(); }},
        {"persona first id", 16, {{1, "p"}, {2, id32(2)}, {3, id32(3)}}, 2, personas},
        {"persona second id", 16, {{1, "p"}, {2, id32(2)}, {3, id32(3)}}, 3, personas},
    };
    // Six readers times seven lists give 42 small states, each built afresh so that no node
    // carries over from one pair to the next.
    for (const Reader& r : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.name);
            StateBuilder b(ACCOUNT);
            // Node 1 is wholly good and node 2 carries the probe. The good node shows that a bad
            // record costs the reader just that record and not the rest of the list.
            for (std::uint8_t n : {1, 2}) {
                auto& node = b.node(nid(n), ROOT, k(r.kind), "n");
                // Node 2 skips the probed field here, since a good value left in it would stand
                // beside the list under test and could change which value is last.
                for (const auto& [field, value] : r.required)
                    if (n == 1 || field != r.field) node.value(field, value);
                if (n == 2) put(node, r.field, c.list);
            }
            // Two records when the probe reads, one when just the good node does. Both nodes may
            // hold the same ids, as the readers do not merge records with equal ids.
            EXPECT_EQ(r.count(b.build()), c.reads ? 2u : 1u);
        }
    }
}

// Runs twelve flags through eight value lists. The rules agree on a plain 1 and a plain 0 and part
// ways on absent fields, unsets, conflicts and wrong types, which is where reading a flag by the
// wrong rule would change its meaning.
TEST(AccountRules, FlagsByEachRule) {
    // Rows: a value list; columns: rule 3 (all ones), rule 5 (not denied), rule 4 (any one),
    // rule 1 read as "is 1", rule 1 read as "is not 0".
    struct Case {
        const char* name;
        std::optional<Writes> list;  // none: the field was never written
        bool all, not_denied, any, last_is_1, last_not_0;
    };
    // Take "1 then an unset": not all ones, so rule 3 says false; nothing denies, so rule 5 says
    // true; a 1 is present, so rule 4 says true; and the last set value is 1, so both forms of
    // rule 1 say true. A text is no 1, yet it denies under rule 5, and it passes "is not 0".
    const std::vector<Case> cases = {
        {"never written", std::nullopt, false, true, false, false, true},
        {"1", Writes{one()}, true, true, true, true, true},
        {"0", Writes{zero()}, false, false, false, false, false},
        {"1 then an unset", Writes{one(), std::nullopt}, false, true, true, true, true},
        {"only an unset", Writes{std::nullopt}, false, true, false, false, true},
        {"1 and 0 in conflict", Writes{one(), zero()}, false, false, true, false, false},
        {"0 and 1 in conflict", Writes{zero(), one()}, false, false, true, true, true},
        {"text", Writes{Value("1")}, false, false, false, false, true},
    };
    // Which column each reader's flag follows.
    enum Column { ALL, NOT_DENIED, ANY, LAST_IS_1, LAST_NOT_0 };
    struct Flag {
        const char* name;
        std::uint64_t kind;
        std::uint64_t field;
        Column column;
        std::function<bool(const State&)> read;
    };
    // Turns a pointer to a bool member into a reader of the first record. The at(0) throws if the
    // record was not read at all, so a missing record cannot pass for a false flag.
    auto contact_flag = [](bool account::ContactRecord::*member) {
        return [member](const State& s) { return account::contacts(s).at(0).*member; };
    };
    auto device_flag = [](bool account::DeviceRecord::*member) {
        return [member](const State& s) { return account::devices(s).at(0).*member; };
    };
    auto invitation_flag = [](bool account::InvitationRecord::*member) {
        return [member](const State& s) { return account::invitations(s).at(0).*member; };
    };
    const std::vector<Flag> flags = {
        {"contact trusted", 1, 7, ALL, contact_flag(&account::ContactRecord::trusted)},
        {"contact account given", 1, 5, ALL, contact_flag(&account::ContactRecord::account_given)},
        {"contact introductions", 1, 6, NOT_DENIED,
         contact_flag(&account::ContactRecord::introductions)},
        {"contact refused", 1, 8, ANY, contact_flag(&account::ContactRecord::refused)},
        {"device always on", 4, 3, LAST_IS_1, device_flag(&account::DeviceRecord::always_on)},
        {"device own host", 4, 4, LAST_IS_1, device_flag(&account::DeviceRecord::own_host)},
        {"device second flag", 4, 5, LAST_IS_1,
         device_flag(&account::DeviceRecord::own_host_second)},
        {"space declined", 2, 3, LAST_IS_1,
         [](const State& s) { return account::spaces(s).at(0).declined; }},
        {"invitation cancelled", 10, 2, LAST_IS_1,
         invitation_flag(&account::InvitationRecord::cancelled)},
        {"invitation trusted", 10, 7, LAST_NOT_0,
         invitation_flag(&account::InvitationRecord::trusted)},
        {"invitation introductions", 10, 6, LAST_NOT_0,
         invitation_flag(&account::InvitationRecord::introductions)},
        {"hosts-no said no", 2, 5, ANY,
         [](const State& s) { return account::hosts_no(s, id32(1)).said_no; }},
    };
    for (const Flag& f : flags) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            StateBuilder b(ACCOUNT);
            auto& node = b.node(nid(1), ROOT, k(f.kind), "n");
            // An invitation has a record in field 1 where the other kinds have an id. The id used
            // for them, id32(1), is also the space that the hosts_no reader asks about.
            if (f.kind == 10)
                node.value(1, Record().with(0, 6u));
            else
                node.value(1, id32(1));
            // A contact without its space id would not read, and the flag could not be looked up.
            if (f.kind == 1) node.value(3, id32(3));
            // Skipping put is what makes "never written" differ from "only an unset", though both
            // give the same result in the five columns.
            if (c.list) put(node, f.field, *c.list);
            // The order here must match the Column enumerators, which serve as indexes into this
            // array.
            const bool want[] = {c.all, c.not_denied, c.any, c.last_is_1, c.last_not_0};
            EXPECT_EQ(f.read(b.build()), want[f.column]);
        }
    }
}

TEST(AccountRules, TrimmingAndShortKeys) {
    EXPECT_EQ(account::trimmed("  Ann \n"), "Ann");
    // Trimming covers Unicode spaces and separators at both ends, while the space inside the name
    // stays.
    EXPECT_EQ(account::trimmed("\u00a0\u3000Ann Lee\u2029"), "Ann Lee");
    EXPECT_EQ(account::trimmed(" \t\u2003 "), std::nullopt);
    EXPECT_EQ(account::trimmed(""), std::nullopt);
    // In UTF-8 this letter ends in byte 0xa9, as does the separator U+2029 above. Trimming byte by
    // byte would cut the letter in half.
    EXPECT_EQ(account::trimmed("\u00e9"), "\u00e9");
    Id32 key{};
    key.fill(0x77);
    key[0] = 0x00;
    key[1] = 0x0a;
    key[2] = 0xff;
    key[3] = 0x10;
    // The first four bytes in lower-case hex, two digits to a byte: 00, 0a, ff, 10. Leading zeros
    // are kept, so the length is fixed at eight.
    EXPECT_EQ(account::short_key(key), "000aff10");
    EXPECT_EQ(account::restore_point_setting(Id32{}), "restore point " + std::string(64, '0'));
}

// The display name is the contact's own name if it is not blank, else the suggested name, else the
// short key of its identity. Names are trimmed first, so "  " counts as no name, and named is true
// just for a name of the contact's own.
TEST(AccountReaders, ContactNamesAndCategories) {
    StateBuilder b(ACCOUNT);
    contact(b, 1);                                                 // no name at all
    contact(b, 2).value(2, "  ").value(12, " Suggested ");        // blank name
    contact(b, 3).value(2, " Named ").value(12, "S").value(9, " Work ");
    contact(b, 4).value(2, "Gone").deleted();
    contact(b, 5).value(9, "   ").value(10, Record().with(1, 2u).with(2, id32(7)).with(4, "park"));
    contact(b, 6).value(10, Record().with(1, -1)).value(11, Record().with(1, 1u));
    const auto all = account::contacts(b.build());
    // The deleted contact 4 is left out, so all[3] is contact 5 and all[4] is contact 6.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].display_name, "01000000");
    EXPECT_FALSE(all[0].named);
    EXPECT_EQ(all[1].display_name, "Suggested");
    EXPECT_EQ(all[1].suggested_name, "Suggested");
    EXPECT_FALSE(all[1].named);
    EXPECT_EQ(all[2].display_name, "Named");
    EXPECT_TRUE(all[2].named);
    EXPECT_EQ(all[2].category, "Work");
    EXPECT_EQ(all[3].category, "People");
    ASSERT_TRUE(all[3].met);
    EXPECT_EQ(*all[3].met, (account::Met{2, id32(7), std::nullopt, "park"}));
    // A field 10 that does not read as a meeting leaves met empty; the contact itself is kept.
    EXPECT_FALSE(all[4].met);
    EXPECT_EQ(all[4].picture, Record().with(1, 1u));
}

TEST(AccountReaders, SelfDevicesSettingsAndGuardians) {
    StateBuilder b(ACCOUNT);
    b.node(nid(9), ROOT, k(13), "a").value(1, " Later ");
    b.node(nid(3), ROOT, k(13), "z").value(1, "  Me ");
    b.node(nid(1), ROOT, k(13), "a").value(1, "Deleted").deleted();
    b.node(nid(4), ROOT, k(4), "a").value(1, id32(9)).value(2, " nine ").value(
        6, Value::list({Value(Record().with(1, 2u)), Value("x"), Value(Record().with(1, 1u))}));
    b.node(nid(5), ROOT, k(4), "b").value(1, id32(2)).value(2, "two");
    b.node(nid(6), ROOT, k(6), "setting").value(1, account::restore_point_setting(id32(2))).value(
        2, one());
    b.node(nid(7), ROOT, k(6), "setting").value(1, account::restore_point_setting(id32(9))).value(
        2, Value(std::uint64_t{2}));
    b.node(nid(8), ROOT, k(6), "setting").value(1, "no value");
    b.node(nid(10), ROOT, k(17), "")
        .value(1, id32(5))
        .value(2, Value::list({Value(Record().with(1, id32(6)).with(2, id32(7)))}))
        .created_at(77);
    b.node(nid(11), ROOT, k(17), "")
        .value(1, id32(5))
        .value(2, Value::list({Value(Record().with(1, id32(6)).with(2, id32(7))), Value(1u)}));
    b.node(nid(12), ROOT, k(17), "").value(1, id32(5)).value(1, id32(6), id32(1)).value(
        2, Value::list({}));
    const State s = b.build();

    // Of the two live nodes the one with the smaller id is taken, 3 before 9, although node 9 was
    // added first and has the name that sorts first. The deleted node 1 does not count.
    const auto self = account::self_node(s);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->node, nid(3));
    EXPECT_EQ(self->name, "Me");

    const auto devices = account::devices(s);
    ASSERT_EQ(devices.size(), 2u);
    // Devices come ordered by key: key 2 sits on node 5 and still precedes key 9 on node 4.
    EXPECT_EQ(devices[0].key, id32(2));
    // Device names are returned as written, spaces included, unlike the names of contacts and of
    // the self node.
    EXPECT_EQ(devices[1].name, " nine ");
    // The text between the two endpoint records is skipped and their order is kept. The guardians
    // reader is stricter and drops the whole node for such an item.
    EXPECT_EQ(devices[1].endpoints,
              (std::vector<Record>{Record().with(1, 2u), Record().with(1, 1u)}));
    EXPECT_EQ(account::device_name(s, id32(9)), " nine ");
    EXPECT_EQ(account::device_name(s, id32(3)), std::nullopt);

    // Three settings are written, but the one without field 2 does not read.
    EXPECT_EQ(account::settings(s).size(), 2u);
    EXPECT_TRUE(account::is_restore_point(s, id32(2)));
    // The setting for key 9 exists with value 2, and a restore point needs the value 1.
    EXPECT_FALSE(account::is_restore_point(s, id32(9)));

    // Only the first guardians node reads: the second holds an item that is no record, the
    // third a conflict in field 1.
    const auto guardians = account::guardians_named(s);
    ASSERT_EQ(guardians.size(), 1u);
    EXPECT_EQ(guardians[0].time, 77u);
    EXPECT_EQ(guardians[0].policy_entry, id32(5));
    EXPECT_EQ(guardians[0].pairs, (std::vector<account::GuardianPair>{{id32(6), id32(7)}}));
}

// An identity connects if it has at least one contact record, its records are trusted, and none is
// refused. Identity 5 is both trusted and refused, which shows that the refusal wins.
TEST(AccountReaders, ConnectsAndRefused) {
    StateBuilder b(ACCOUNT);
    b.node(nid(1), ROOT, k(1), "a").value(1, id32(1)).value(3, id32(3)).value(7, one());
    b.node(nid(2), ROOT, k(1), "b").value(1, id32(1)).value(3, id32(4)).value(7, zero());
    b.node(nid(3), ROOT, k(1), "c").value(1, id32(2)).value(3, id32(3)).value(7, one());
    b.node(nid(4), ROOT, k(1), "d").value(1, id32(5)).value(3, id32(3)).value(7, one()).value(
        8, one());
    const auto all = account::contacts(b.build());
    EXPECT_FALSE(account::connects(all, id32(1)));  // one trusted, one not
    EXPECT_TRUE(account::connects(all, id32(2)));
    EXPECT_FALSE(account::connects(all, id32(9)));  // no record
    EXPECT_FALSE(account::connects(all, id32(5)));  // refused
    EXPECT_TRUE(account::refused(all, id32(5)));
    EXPECT_EQ(account::nodes_of(all, id32(1)).size(), 2u);
}

// Placements are child nodes of a space, and uses are child nodes of an invitation, so the second
// argument of node decides which parent they are counted for.
TEST(AccountReaders, SpacesPlacementsAndInvitations) {
    StateBuilder b(ACCOUNT);
    b.node(nid(1), ROOT, k(2), "Velkaron").value(1, id32(1)).value(2, "Velkaron");
    b.node(nid(2), nid(1), k(7), "p").value(1, id32(7)).value(2, Value(std::uint64_t{3})).value(
        5, Value(std::uint64_t{30}));
    b.node(nid(3), nid(1), k(7), "q").value(1, id32(8)).value(2, Value(std::uint64_t{3}));
    b.node(nid(4), nid(1), k(7), "r").value(1, id32(8)).value(2, Value(std::uint64_t{4}));
    b.node(nid(5), nid(1), k(7), "s").value(1, id32(9)).value(2, one()).value(3, "Docs").value(
        4, one());
    b.node(nid(6), ROOT, k(10), "invitation").value(1, Record().with(0, 6u)).value(3, "  ");
    b.node(nid(7), nid(6), k(11), "u").value(1, id32(2));
    b.node(nid(8), nid(6), k(11), "v").value(1, id32(3)).deleted();
    b.node(nid(9), nid(6), k(11), "w").value(1, id32(4));
    const State s = b.build();

    const auto spaces = account::spaces(s);
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0].label, "Velkaron");
    // Mode 3 without days and mode 4 do not read.
    ASSERT_EQ(spaces[0].placements.size(), 2u);
    // Mode 3 takes its number of days from field 5, here 30.
    EXPECT_EQ(spaces[0].placements[0].mode, (account::Mode{account::Mode::How::days, 30}));
    EXPECT_EQ(spaces[0].placements[1].mode.how, account::Mode::How::on_demand);
    EXPECT_EQ(spaces[0].placements[1].folder, "Docs");
    EXPECT_TRUE(spaces[0].placements[1].light);

    const auto invitations = account::invitations(s);
    ASSERT_EQ(invitations.size(), 1u);
    // Three use nodes stand under the invitation, and the deleted one is not counted.
    EXPECT_EQ(invitations[0].uses, 2u);
    EXPECT_EQ(invitations[0].meant_for, std::nullopt);
    // Field 7 was never written, and for an invitation that reads as trusted; for a contact it
    // would not.
    EXPECT_TRUE(invitations[0].trusted);
}

TEST(AccountReaders, SuccessionChainsAndReadMarks) {
    StateBuilder b(ACCOUNT);
    // A followed from B, B from A: a loop.
    b.node(nid(1), ROOT, k(2), "a").value(1, id32(1)).value(4, id32(2));
    b.node(nid(2), ROOT, k(2), "b").value(1, id32(2)).value(4, id32(1));
    // Two records of space 3 each holding a read mark; one also a mark beside an unset.
    b.node(nid(3), ROOT, k(2), "c").value(1, id32(3)).value(6, nid(0x33));
    // The text and the unset in field 6 are passed over and the node id beside them still counts.
    // Read marks are thus gathered from the field's values instead of being read from the last
    // one.
    b.node(nid(4), ROOT, k(2), "d").value(1, id32(3)).value(6, nid(0x44)).unset(6, id32(9)).value(
        6, Value("x"), id32(8));
    const State s = b.build();
    // The walk starts with the space asked about and stops before a space it has already listed:
    // 1, then 2, then 1 again ends it. Without that stop the loop would fill the list with
    // repeats.
    EXPECT_EQ(account::succeeded_chain(s, id32(1)), (std::vector<Id32>{id32(1), id32(2)}));
    EXPECT_EQ(account::read_up_to(s, id32(3)), (std::vector<NodeId>{nid(0x33), nid(0x44)}));
    EXPECT_EQ(account::followed_from(s, id32(1)), (std::vector<Id32>{id32(2)}));

    // A chain of 70 spaces: space n followed from space n + 1.
    StateBuilder longer(ACCOUNT);
    // The links run from 1 up to 70, which itself names 71, a space with no record. The data thus
    // goes on well past the point where the chain is cut.
    for (std::uint8_t n = 1; n <= 70; ++n)
        longer.node(nid(n), ROOT, k(2), "s").value(1, id32(n)).value(4, id32(n + 1));
    const auto chain = account::succeeded_chain(longer.build(), id32(1));
    // The chain is capped at 64 spaces, counting the one asked about, so it ends with space 64.
    ASSERT_EQ(chain.size(), 64u);
    EXPECT_EQ(chain.back(), id32(64));
}

}  // namespace
