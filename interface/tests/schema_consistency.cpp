// The declared tables against the figures the protocol is published with: the presence
// table of every nested record (label, numbering, optional and retired fields), the retired
// fields of argument and reply records, and the numbering rules of every field list.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "interface/tests/schema_types.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using namespace velkaron_interface::table::tests;

// One expected row, kept as text so that it can be compared with the published table by eye;
// numbers() turns the last three columns into lists. This is a different type from
// typed::Presence, the enumeration of required, optional and retired, which the tests below
// therefore always write with its namespace.
struct Presence {
    // The C++ type name, spelled exactly as in SCHEMA_DECLARED_NESTED, because the two are matched
    // as strings.
    std::string_view type;
    std::string_view label;
    // All numbers of the record, retired ones included; the next two columns name subsets of it,
    // and a number in neither is a required field.
    std::string_view fields;
    std::string_view optional;
    std::string_view retired;
};

// The presence table, row by row as published.
constexpr std::array PRESENCE_TABLE{
    Presence{"AppOffer", "app offer", "1-5", "1, 4", "none"},
    Presence{"AppQuestion", "app question", "1-7", "5, 7", "none"},
    Presence{"AppSpace", "app space", "1-2", "none", "none"},
    Presence{"ApprovalShown", "approval", "1-10", "3, 10", "4"},
    Presence{"AttachedLog", "attached log", "1-3", "none", "none"},
    Presence{"Attachment", "attachment", "1-3", "2", "none"},
    Presence{"BluetoothShown", "bluetooth", "1-12", "1, 3, 6, 7, 10, 12", "none"},
    Presence{"Call", "call", "1-20", "1, 2, 4, 6-9, 11, 13-20", "none"},
    Presence{"CallEnded", "call ended", "1-6", "1, 6", "none"},
    Presence{"CallFrames", "frames", "1-2", "none", "none"},
    Presence{"ConditionsShown", "conditions", "1-3", "3", "none"},
    Presence{"Conflict", "conflict", "1-4", "none", "none"},
    Presence{"Contact", "contact", "1-18", "5, 9, 10, 13, 15-18", "none"},
    Presence{"ContactReach", "contact reach", "1-4", "none", "none"},
    Presence{"Conversation", "conversation", "1-13", "4, 8, 11", "none"},
    Presence{"Copies", "copies", "1-7", "none", "none"},
    Presence{"DataHeld", "data held", "1-9", "none", "none"},
    Presence{"DeletedFile", "deleted file", "1-7", "1, 4, 6, 7", "none"},
    Presence{"Device", "device", "1-13", "1-3, 9-13", "none"},
    Presence{"EncryptionKey", "encryption key", "1-3", "none", "none"},
    Presence{"EndpointSeen", "endpoint", "1-4", "4", "none"},
    Presence{"Fetch", "fetch", "1-4", "none", "none"},
    Presence{"File", "file", "1-10", "1, 2, 4, 6-10", "none"},
    Presence{"Group", "group", "1-21", "4, 8, 10, 15, 17-21", "13"},
    Presence{"GroupChange", "group change", "1-8", "1-3, 5, 7, 8", "none"},
    Presence{"GroupReach", "group reach", "1-10", "none", "3, 10"},
    Presence{"GroupShown", "group shown", "1-3", "none", "none"},
    Presence{"Guarded", "guarded", "1-15", "11, 15", "none"},
    Presence{"GuardianChange", "guardian change", "1-18", "1, 4, 6, 12-15, 18", "none"},
    Presence{"Holder", "holder", "1-12", "4-6, 10", "none"},
    Presence{"Host", "host", "1-4", "none", "2"},
    Presence{"Hostable", "hostable", "1-4", "none", "none"},
    Presence{"Hosting", "hosting", "1-17", "4, 7, 9, 12-16", "none"},
    Presence{"IdentityEntry", "identity entry", "1-11", "10", "none"},
    Presence{"InspectDevice", "this device", "1-3", "3", "none"},
    Presence{"InspectEntry", "entry", "1-18", "1-16, 18", "none"},
    Presence{"InspectEpoch", "epoch", "1-4", "4", "none"},
    Presence{"InspectIdentity", "identity", "1-11", "3", "none"},
    Presence{"InspectKey", "key", "1-7", "3, 4, 6", "none"},
    Presence{"InspectOp", "op", "1-6", "2-4, 6", "none"},
    Presence{"InspectSpace", "space held", "1-16", "3, 4, 7-10, 13, 15, 16", "none"},
    Presence{"InspectValue", "value", "1-12", "1-8, 10-12", "none"},
    Presence{"Inspection", "inspection", "1-2", "2", "none"},
    Presence{"Introduction", "introduction", "1-6", "2, 6", "none"},
    Presence{"Invitation", "invitation", "1-10", "5, 6, 10", "none"},
    Presence{"KeptChange", "kept change", "1-12", "1, 4, 6, 12", "none"},
    Presence{"KindCount", "kind count", "1-5", "none", "none"},
    Presence{"KnownPath", "known path", "1-7", "3", "none"},
    Presence{"Last", "last message", "1-4", "1, 4", "none"},
    Presence{"LinkKey", "link key", "1-2", "none", "none"},
    Presence{"LostDevice", "lost device", "1-3", "2, 3", "none"},
    Presence{"Member", "member", "1-15", "6, 7, 9-11, 13-15", "none"},
    Presence{"Message", "message", "1-12", "3, 6, 8-10, 12", "none"},
    Presence{"Met", "met", "1-4", "1, 2, 4", "none"},
    Presence{"Nearby", "nearby", "1-2", "none", "none"},
    Presence{"Network", "network", "1-7", "1, 5, 6", "none"},
    Presence{"NoLongerNeeded", "no longer needed", "1-4", "none", "none"},
    Presence{"NodeBrief", "node", "1-13", "3, 13", "none"},
    Presence{"NodeField", "node field", "1-3", "none", "none"},
    Presence{"NodeHistory", "node history", "1-8", "6, 7", "none"},
    Presence{"NodeValue", "node value", "1-3", "none", "none"},
    Presence{"Offer", "offer", "1-8", "7, 8", "5"},
    Presence{"OldVersions", "old versions", "1-5", "1, 2, 4, 5", "none"},
    Presence{"OnlyHere", "only here", "1-2", "none", "none"},
    Presence{"OtherLog", "other log", "1-4", "4", "none"},
    Presence{"PairAgain", "pair again", "1-2", "2", "none"},
    Presence{"Pairing", "pairing", "1-5", "1-3, 5", "none"},
    Presence{"Peer", "peer", "1-2", "2", "none"},
    Presence{"Place", "place", "1-4", "2-4", "none"},
    Presence{"PolicyShown", "policy", "1-3", "none", "1-3"},
    Presence{"ProgressShown", "progress", "1-6", "5", "none"},
    Presence{"ReachNode", "reach node", "1-4", "4", "none"},
    Presence{"ReachSeen", "reach seen", "1-5", "1", "none"},
    Presence{"Reaction", "reaction", "1-3", "none", "none"},
    Presence{"RecoveryShown", "recovery", "1-12", "1, 2, 4, 6, 8, 10, 12", "none"},
    Presence{"Redial", "redial", "1-3", "3", "none"},
    Presence{"Rejoin", "rejoin", "1-3", "none", "none"},
    Presence{"RelayedFor", "relayed for", "1-4", "none", "none"},
    Presence{"RoleChange", "role change", "1-3", "none", "none"},
    Presence{"RootShown", "root", "1-2", "none", "none"},
    Presence{"Router", "router", "1-9", "1, 3, 7, 8", "none"},
    Presence{"SessionDevice", "contact's device", "1-20", "1-5, 9-19", "none"},
    Presence{"SetAside", "set aside", "1-3", "3", "none"},
    Presence{"Shape", "shape", "1-5", "1, 2, 4, 5", "none"},
    Presence{"SignatureShown", "signature", "1-3", "none", "2"},
    Presence{"SpaceMember", "space member", "1-7", "1, 5", "none"},
    Presence{"SpaceShown", "space", "1-5", "none", "none"},
    Presence{"SpaceUsage", "space usage", "1-8", "3", "none"},
    Presence{"Sparing", "sparing", "1-2", "none", "none"},
    Presence{"StartedBy", "started by", "1-3", "3", "none"},
    Presence{"StatsShown", "stats", "1-2", "none", "none"},
    Presence{"Step", "step", "1-3", "2", "none"},
    Presence{"StoreShown", "store", "1-2", "none", "none"},
    Presence{"StuckItem", "stuck item", "1-5", "none", "none"},
    Presence{"Succession", "succession", "1-2", "none", "none"},
    Presence{"TreeItem", "tree item", "1-7", "5", "none"},
    Presence{"Unreadable", "unreadable", "1-6", "6", "none"},
    Presence{"UnshownNode", "unshown node", "1-2", "none", "none"},
    Presence{"ValueField", "value field", "1-2", "none", "none"},
    Presence{"Version", "version", "1-7", "1, 3-7", "none"},
    Presence{"Voice", "voice", "1-7", "4", "none"},
    Presence{"WeighedOp", "weighed op", "1-4", "2-4", "none"},
    Presence{"Weight", "weight", "1-8", "3, 5, 7", "none"},
};

// Every nested record type.
#define SCHEMA_DECLARED_NESTED(D) \
    D(AppOffer)                   \
    D(AppQuestion)                \
    D(AppSpace)                   \
    D(ApprovalShown)              \
    D(Attachment)                 \
    D(BluetoothShown)             \
    D(Call)                       \
    D(CallEnded)                  \
    D(CallFrames)                 \
    D(ConditionsShown)            \
    D(Conflict)                   \
    D(Contact)                    \
    D(ContactReach)               \
    D(Conversation)               \
    D(Copies)                     \
    D(DataHeld)                   \
    D(DeletedFile)                \
    D(Device)                     \
    D(EndpointSeen)               \
    D(Fetch)                      \
    D(File)                       \
    D(Group)                      \
    D(GroupChange)                \
    D(GroupReach)                 \
    D(GroupShown)                 \
    D(Guarded)                    \
    D(GuardianChange)             \
    D(Holder)                     \
    D(Host)                       \
    D(Hostable)                   \
    D(Hosting)                    \
    D(Inspection)                 \
    D(Introduction)               \
    D(Invitation)                 \
    D(KeptChange)                 \
    D(KnownPath)                  \
    D(Last)                       \
    D(LostDevice)                 \
    D(Member)                     \
    D(Message)                    \
    D(Met)                        \
    D(Nearby)                     \
    D(Network)                    \
    D(NoLongerNeeded)             \
    D(Offer)                      \
    D(OldVersions)                \
    D(OnlyHere)                   \
    D(PairAgain)                  \
    D(Pairing)                    \
    D(Peer)                       \
    D(Place)                      \
    D(ProgressShown)              \
    D(ReachSeen)                  \
    D(Reaction)                   \
    D(RecoveryShown)              \
    D(Redial)                     \
    D(Rejoin)                     \
    D(RelayedFor)                 \
    D(RoleChange)                 \
    D(Router)                     \
    D(SessionDevice)              \
    D(SetAside)                   \
    D(SpaceShown)                 \
    D(SpaceUsage)                 \
    D(Sparing)                    \
    D(Step)                       \
    D(Succession)                 \
    D(Unreadable)                 \
    D(Version)                    \
    D(Voice)                      \
    D(InspectDevice)             \
    D(EncryptionKey)             \
    D(LinkKey)                   \
    D(InspectKey)                \
    D(InspectIdentity)           \
    D(OtherLog)                  \
    D(StoreShown)                \
    D(AttachedLog)               \
    D(Shape)                     \
    D(InspectValue)              \
    D(ValueField)                \
    D(InspectOp)                 \
    D(IdentityEntry)             \
    D(InspectSpace)              \
    D(StartedBy)                 \
    D(InspectEpoch)              \
    D(KindCount)                 \
    D(SpaceMember)               \
    D(NodeValue)                 \
    D(NodeField)                 \
    D(ReachNode)                 \
    D(RootShown)                 \
    D(StatsShown)                \
    D(PolicyShown)               \
    D(WeighedOp)                 \
    D(Weight)                    \
    D(InspectEntry)              \
    D(SignatureShown)            \
    D(NodeBrief)                 \
    D(NodeHistory)               \
    D(TreeItem)                  \
    D(StuckItem)                 \
    D(UnshownNode)

// "1-5", "1, 4, 6-9" or "none" as the numbers they name.
std::vector<std::uint64_t> numbers(std::string_view text) {
    // Cuts the text at commas and reads each part as a single number or an inclusive range,
    // keeping the written order. "1, 4, 6-9" gives 1, 4, 6, 7, 8, 9. An empty text gives an empty
    // list, just as "none" does.
    std::vector<std::uint64_t> out;
    if (text == "none") return out;
    while (!text.empty()) {
        // The part is taken before `text` is shortened, since both views look at the same
        // characters. With no comma left, substr(0, npos) yields the whole rest, and `text`
        // becomes empty, which ends the loop.
        const auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (part.starts_with(' ')) part.remove_prefix(1);
        const auto dash = part.find('-');
        // std::from_chars leaves its target untouched when it finds no digits, so a part that
        // cannot be read counts as the number 0 instead of an undefined value.
        std::uint64_t from = 0, to = 0;
        const auto end = dash == std::string_view::npos ? part.size() : dash;
        std::from_chars(part.data(), part.data() + end, from);
        // Makes a single number a range of one: "4" becomes 4 to 4, and only a dash replaces the
        // upper end. A space after the dash would also leave it so, because std::from_chars skips
        // no blanks.
        to = from;
        if (dash != std::string_view::npos)
            std::from_chars(part.data() + dash + 1, part.data() + part.size(), to);
        // Both ends are included, so "6-9" adds four numbers; a range written backwards adds none.
        for (auto n = from; n <= to; ++n) out.push_back(n);
    }
    return out;
}

// Checks the table against its own totals, without looking at a declared type. A slip made while
// editing a row shows up here even if the same slip was made in the declaration. A deliberate
// change to a record has to move these totals along with its row.
TEST(SchemaConsistency, PresenceTableAsPublished) {
    EXPECT_EQ(PRESENCE_TABLE.size(), 103u);
    std::size_t all = 0, optional = 0, retired = 0, all_required = 0;
    std::set<std::string_view> labels, types;
    for (const auto& row : PRESENCE_TABLE) {
        // Counts fields, not rows: "1-5" adds 5 here, and an optional column of "1, 4" adds 2 to
        // the next sum.
        all += numbers(row.fields).size();
        optional += numbers(row.optional).size();
        retired += numbers(row.retired).size();
        // Every carried field required; the record of retired rows alone carries none.
        all_required +=
            row.optional == "none" && numbers(row.retired).size() < numbers(row.fields).size();
        // insert() reports false in `second` for a value already in the set, so a repeated label
        // or type fails and is named. Unique types matter to the next test, whose map would
        // silently keep only the last of two rows with the same type.
        EXPECT_TRUE(labels.insert(row.label).second) << row.label;
        EXPECT_TRUE(types.insert(row.type).second) << row.type;
    }
    EXPECT_EQ(all, 693u);
    EXPECT_EQ(optional, 260u);
    EXPECT_EQ(retired, 10u);
    // Required fields have no column of their own, so they are what remains: 693 - 260 - 10 = 423.
    EXPECT_EQ(all - optional - retired, 423u);
    EXPECT_EQ(all_required, 34u);
}

// What the comparison needs from a record type, with the type itself erased, so that one ordinary
// loop can go through all of them. The descriptor and presence members only refer to the static
// tables of the type and own nothing.
struct Declared {
    std::string_view type;
    const typed::Descriptor* descriptor;
    // Runs parallel to descriptor->fields: entry i is the presence of field i.
    std::span<const typed::Presence> presence;
};

// Applied by SCHEMA_DECLARED_NESTED to each type in its list. #T gives the name as a string, so
// D(Peer) becomes Declared{"Peer", &Peer::DESCRIPTOR, Peer::PRESENCE}, and the trailing comma
// separates the entries of the initializer below.
#define SCHEMA_DECLARED(T) Declared{#T, &T::DESCRIPTOR, T::PRESENCE},
const std::vector<Declared> DECLARED{SCHEMA_DECLARED_NESTED(SCHEMA_DECLARED)};
#undef SCHEMA_DECLARED
#undef SCHEMA_DECLARED_NESTED

// Compares each declared type with the row of the same name. The counts are equal, each type must
// find a row with its own label, and no label may occur twice; together this leaves no row without
// a declared type. A new nested record therefore needs an entry in SCHEMA_DECLARED_NESTED, a row
// in PRESENCE_TABLE and new totals in both tests.
TEST(SchemaConsistency, EveryDeclaredNestedRecordMatchesItsRow) {
    EXPECT_EQ(DECLARED.size(), 103u);
    std::map<std::string_view, const Presence*> rows;
    // The pointers stay valid because PRESENCE_TABLE has static storage and the loop variable is a
    // reference to its element, not a copy.
    for (const auto& row : PRESENCE_TABLE) rows[row.type] = &row;
    std::set<std::string_view> labels;
    for (const auto& d : DECLARED) {
        // Adds the type's name to any failure in this pass of the loop; the comparisons of number
        // lists below would not tell which record they belong to.
        SCOPED_TRACE(std::string(d.type));
        // Has to be an ASSERT: on a missing key, rows[d.type] would insert a null pointer, and the
        // next line would dereference it. It ends the whole test, so the types after an unmatched
        // one are not compared in that run.
        ASSERT_TRUE(rows.contains(d.type));
        const Presence& row = *rows[d.type];
        EXPECT_EQ(d.descriptor->label, row.label);
        EXPECT_TRUE(labels.insert(d.descriptor->label).second);
        std::vector<std::uint64_t> all, optional, retired;
        // Sorts the field numbers into the same three lists as the columns of the row. For Host
        // that gives 1, 2, 3, 4 for all, nothing for optional and 2 for retired.
        for (std::size_t i = 0; i < d.descriptor->fields.size(); ++i) {
            const auto& field = d.descriptor->fields[i];
            all.push_back(field.number);
            if (d.presence[i] == typed::Presence::Optional) optional.push_back(field.number);
            if (d.presence[i] == typed::Presence::Retired) {
                retired.push_back(field.number);
                // Retirement is recorded twice, in the presence table and in the kind's tag, and
                // the two must agree. The kind's item then points to the type the field had
                // before, so it may not be null. The else branch checks the opposite direction: a
                // field still carried must not have the Retired tag.
                EXPECT_EQ(field.kind.tag, typed::Tag::Retired);
                EXPECT_NE(field.kind.item, nullptr);
            } else {
                EXPECT_NE(field.kind.tag, typed::Tag::Retired);
            }
        }
        // Vectors compare element by element, so this checks the order of the rows as well as the
        // numbers: fields declared as 2, 1 would fail against "1-2".
        EXPECT_EQ(all, numbers(row.fields));
        EXPECT_EQ(optional, numbers(row.optional));
        EXPECT_EQ(retired, numbers(row.retired));
    }
}

template <class R>
std::vector<std::string_view> retired_names() {
    // Collects names in row order by the kind's tag alone, so the expected lists below must follow
    // the order of declaration. A record without retired rows gives an empty list.
    std::vector<std::string_view> out;
    for (const auto& row : R::FIELDS)
        if (row.kind.tag == typed::Tag::Retired) out.push_back(row.name);
    return out;
}

// Names the retired fields of particular records, then counts the records that have any. Since the
// named ones make up the whole count, a field retired in some other argument or reply record fails
// the totals at the end.
TEST(SchemaConsistency, RetiredFieldsOfArgumentsAndReplies) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(retired_names<PairShowArgs>(), (V{"admin"}));
    EXPECT_EQ(retired_names<GroupCreateArgs>(), (V{"history"}));
    EXPECT_EQ(retired_names<RestoreFromHostArgs>(), (V{"key"}));
    EXPECT_EQ(retired_names<RecoverReply>(), (V{"successions"}));
    // The retired `key` was text; the carried one under a new number is bytes.
    EXPECT_EQ(RestoreFromHostArgs::FIELDS[2].number, 3u);
    // FIELDS is indexed by position, so index 2 is the third row, whose number is 3. The tag of a
    // retired row says only Retired; its former type has to be read through `item`.
    EXPECT_EQ(RestoreFromHostArgs::FIELDS[2].kind.item->tag, typed::Tag::Text);
    EXPECT_EQ(RestoreFromHostArgs::FIELDS[3].number, 4u);
    EXPECT_EQ(RestoreFromHostArgs::FIELDS[3].kind.tag, typed::Tag::Bytes);

    // These count records, not fields: InspectEntriesArgs has two retired names and still adds 1.
    std::size_t arguments = 0, replies = 0;
    // The pointer parameter only tells the lambda which type it is called for; it has no name and
    // is never read.
    each(ArgumentTypes{}, [&]<class A>(A*) { arguments += !retired_names<A>().empty(); });
    each(ReplyTypes{}, [&]<class R>(R*) { replies += !retired_names<R>().empty(); });
    EXPECT_EQ(retired_names<InspectEntriesArgs>(), (V{"offset", "count"}));
    EXPECT_EQ(retired_names<InspectNodesArgs>(), (V{"offset", "count"}));
    EXPECT_EQ(retired_names<InspectEntriesReply>(), (V{"offset"}));
    EXPECT_EQ(retired_names<InspectNodesReply>(), (V{"offset"}));
    EXPECT_EQ(retired_names<InspectSpaceReply>(), (V{"policy"}));
    // The five are PairShowArgs, GroupCreateArgs, RestoreFromHostArgs, InspectEntriesArgs and
    // InspectNodesArgs; the four replies are those of recover, inspect entries, inspect nodes and
    // inspect space.
    EXPECT_EQ(arguments, 5u);
    EXPECT_EQ(replies, 4u);
}

// Pins the numbers and optional fields of this one reply, which has no row in PRESENCE_TABLE
// because it is not a nested record. The numbers must also be declared in rising order, as the
// lists are compared in sequence.
TEST(SchemaConsistency, StatusReplyReadingOrder) {
    std::vector<std::uint64_t> all, optional;
    for (std::size_t i = 0; i < StatusReply::ROW_COUNT; ++i) {
        all.push_back(StatusReply::FIELDS[i].number);
        if (StatusReply::PRESENCE[i] == typed::Presence::Optional)
            optional.push_back(StatusReply::FIELDS[i].number);
    }
    EXPECT_EQ(all, numbers("2-38"));
    EXPECT_EQ(optional, numbers("6, 10-12, 16-19, 25, 36"));
    // One entry for each field: 2 to 38 is 37 numbers.
    EXPECT_EQ(StatusReply::ORDER.size(), 37u);
}

// Arguments and nested records are numbered from 1, replies from 2 (keys 0 and 1 of a reply
// are its status and error text).
template <class R>
std::uint64_t lowest() {
    // Takes the first row as the lowest, which relies on rows being declared in rising order. A
    // record without fields yields the largest 64-bit value and so passes any lower bound.
    return R::FIELDS.empty() ? ~0ull : R::FIELDS[0].number;
}

// Checks the lower bound for every type in the three lists, so a record added to a list is covered
// without a change here. A reply field numbered 0 or 1 would share a key with the reply's own
// status or error text.
TEST(SchemaConsistency, FieldNumbering) {
    each(ArgumentTypes{}, []<class A>(A*) { EXPECT_GE(lowest<A>(), 1u); });
    each(NestedTypes{}, []<class R>(R*) { EXPECT_GE(lowest<R>(), 1u); });
    each(ReplyTypes{}, []<class R>(R*) { EXPECT_GE(lowest<R>(), 2u); });
}

}  // namespace
