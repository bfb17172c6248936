// The whole request table against the figures the protocol is published with: bindings of
// argument types, field counts, paging rules and paged lists, the nested types reached, the
// lookups and the program's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "encoding/value.hpp"
#include "interface/request.hpp"
#include "interface/tests/schema_types.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using namespace velkaron_interface::table::tests;
using velkaron_encoding::value::Record;

std::size_t carried(typed::FieldTable rows) {
    return std::ranges::count_if(rows, [](const typed::Row& r) { return r.kind.tag != typed::Tag::Retired; });
}

const typed::Row* named(typed::FieldTable rows, std::string_view name) {
    for (const auto& r : rows)
        if (r.name == name && r.kind.tag != typed::Tag::Retired) return &r;
    return nullptr;
}

TEST(SchemaTable, EveryArgumentTypeIsBoundToItsEntry) {
    std::set<const typed::Request*> bound;
    each(ArgumentTypes{}, [&]<class A>(A*) {
        const typed::Request& e = typed::Ask<A>::entry();
        EXPECT_EQ(e.args.data(), A::FIELDS.data()) << e.name;
        EXPECT_FALSE(e.retired);
        EXPECT_TRUE(bound.insert(&e).second) << e.name;
    });
    EXPECT_EQ(ArgumentTypes::size, 141u);
    EXPECT_EQ(bound.size(), 141u);
    EXPECT_EQ(ReplyTypes::size, 105u);
    EXPECT_EQ(NestedTypes::size, 103u);
    EXPECT_EQ(&typed::Ask<HostOffArgs>::entry(), &HOST_OFF);
    EXPECT_EQ(&typed::Ask<HostingArgs>::entry(), &HOSTING_NOW);
    static_assert(!std::is_same_v<HostOffArgs, HostingArgs>);
}

TEST(SchemaTable, ArgumentRecordsByNumberOfFieldsRead) {
    std::map<std::size_t, std::size_t> by_count;
    std::vector<std::string_view> empty;
    for (const auto& e : REQUESTS) {
        if (e.retired) continue;
        const std::size_t n = carried(e.args);
        ++by_count[n];
        if (n == 0) empty.push_back(e.name);
    }
    const std::map<std::size_t, std::size_t> want{{0, 20}, {1, 40}, {2, 34}, {3, 22}, {4, 10},
                                                  {5, 8},  {6, 4},  {8, 2},  {9, 1}};
    EXPECT_EQ(by_count, want);
    const std::vector<std::string_view> want_empty{
        "hello",         "stop",         "reload",      "setup-begin",    "pair-status",
        "call",          "call-end",     "call-media",  "clip",           "unmount",
        "flush",         "guardians",    "guarding",    "recover",        "recover-cancel",
        "recovery-sheet", "host-off",    "hosting",     "inspect-off",    "wake"};
    std::vector<std::string_view> a = empty, b = want_empty;
    std::ranges::sort(a);
    std::ranges::sort(b);
    EXPECT_EQ(a, b);
}

TEST(SchemaTable, RulesOfEveryEntry) {
    std::set<std::uint64_t> numbers;
    std::set<std::string_view> names;
    for (const auto& e : REQUESTS) {
        SCOPED_TRACE(std::string(e.name));
        EXPECT_TRUE(numbers.insert(e.number).second);
        EXPECT_TRUE(names.insert(e.name).second);
        for (std::size_t i = 0; i < e.args.size(); ++i) {
            EXPECT_GE(e.args[i].number, 1u);
            if (i) {
                EXPECT_LT(e.args[i - 1].number, e.args[i].number);
            }
        }
        for (std::size_t i = 0; i < e.reply.size(); ++i) {
            EXPECT_GE(e.reply[i].number, 2u);
            if (i) {
                EXPECT_LT(e.reply[i - 1].number, e.reply[i].number);
            }
        }
        std::set<std::string_view> carried_names;
        for (const auto& r : e.args) {
            if (r.kind.tag != typed::Tag::Retired) {
                EXPECT_TRUE(carried_names.insert(r.name).second);
            }
        }
    }
    EXPECT_TRUE(std::ranges::is_sorted(REQUESTS, {}, &typed::Request::number));
}

// The lists that take part in each paged reply, in field order.
const std::map<std::uint64_t, std::vector<std::string_view>> PAGED_LISTS{
    {2, {"devices", "left_behind", "peers", "spaces", "always_on"}},
    {11, {"devices"}},
    {30, {"contacts"}},
    {32, {"devices", "last_look", "nearby_tries", "sessions", "their_reach", "your_reach"}},
    {33, {"conversations"}},
    {34, {"messages"}},
    {44, {"invitations"}},
    {46, {"introductions"}},
    {70, {"groups", "offers", "rejoin"}},
    {78, {"members"}},
    {120, {"files"}},
    {132, {"conflicts"}},
    {133, {"versions"}},
    {140, {"spaces"}},
    {187, {"peers"}},
    {202, {"others", "spaces"}},
    {203, {"attached", "entries", "stalled"}},
    {204, {"epochs", "heads", "kinds", "members", "reach"}},
    {205, {"entries"}},
    {206, {"children", "ops", "signatures"}},
    {207, {"nodes"}},
    {208, {"fields", "history", "values"}},
    {209, {"items", "stuck", "unshown"}},
    {220, {"questions"}},
    {222, {"approvals"}},
    {224, {"offers"}},
    {227, {"files"}},
};

TEST(SchemaTable, PagedRequestsHaveTheirCursorsAndLists) {
    std::size_t paged = 0;
    for (const auto& e : REQUESTS) {
        if (e.paging == typed::PagingMode::None) {
            EXPECT_FALSE(PAGED_LISTS.contains(e.number)) << e.name;
            continue;
        }
        SCOPED_TRACE(std::string(e.name));
        ++paged;
        ASSERT_TRUE(PAGED_LISTS.contains(e.number));
        std::vector<std::string_view> lists;
        for (const auto& r : e.reply)
            if (r.kind.tag == typed::Tag::List || r.kind.tag == typed::Tag::Records)
                lists.push_back(r.name);
        const auto* limit = named(e.args, "limit");
        const auto* more = named(e.reply, "more");
        const auto* next = named(e.reply, "next");
        ASSERT_TRUE(limit && more && next);
        EXPECT_EQ(limit->kind.tag, typed::Tag::Uint);
        EXPECT_EQ(more->kind.tag, typed::Tag::Bool);
        if (e.paging == typed::PagingMode::Keyed) {
            EXPECT_EQ(e.number, 34u);
            EXPECT_EQ(e.list, "messages");
            EXPECT_EQ(named(e.args, "before")->kind.tag, typed::Tag::Reference);
            EXPECT_EQ(next->kind.tag, typed::Tag::Fixed);
            EXPECT_EQ(next->kind.length, 16u);
            EXPECT_EQ(named(e.reply, "messages")->kind.tag, typed::Tag::Records);
            EXPECT_EQ(PAGED_LISTS.at(e.number), std::vector<std::string_view>{e.list});
        } else {
            EXPECT_EQ(named(e.args, "after")->kind.tag, typed::Tag::Uint);
            EXPECT_EQ(next->kind.tag, typed::Tag::Uint);
            EXPECT_EQ(lists, PAGED_LISTS.at(e.number));
        }
    }
    EXPECT_EQ(paged, 27u);
}

// Nested descriptors named by the rows of a table, through lists, records and, when asked,
// retired rows.
void reach(const typed::FieldKind& k, bool retired, std::set<const typed::Descriptor*>& seen);
void reach(typed::FieldTable rows, bool retired, std::set<const typed::Descriptor*>& seen) {
    for (const auto& r : rows) reach(r.kind, retired, seen);
}
void reach(const typed::FieldKind& k, bool retired, std::set<const typed::Descriptor*>& seen) {
    if (k.tag == typed::Tag::Retired) {
        if (retired) reach(*k.item, retired, seen);
        return;
    }
    if (k.tag == typed::Tag::List) return reach(*k.item, retired, seen);
    if (const auto* d = k.descriptor(); d && seen.insert(d).second) reach(d->fields, retired, seen);
}

TEST(SchemaTable, NestedTypesReachedFromTheTables) {
    std::set<const typed::Descriptor*> carried_only, all;
    for (bool retired : {false, true}) {
        auto& seen = retired ? all : carried_only;
        for (const auto& e : REQUESTS) {
            reach(e.args, retired, seen);
            reach(e.reply, retired, seen);
        }
        std::set<const typed::Descriptor*> from_requests = seen;
        EXPECT_FALSE(from_requests.contains(&DATA_HELD));
        for (const auto& e : PROGRAM) reach(e.reply, retired, seen);
        EXPECT_EQ(seen.size(), from_requests.size() + 1);
    }
    EXPECT_EQ(all.size(), 103u);
    // "policy" and "succession" are named only by retired rows: they are never written.
    EXPECT_EQ(carried_only.size(), 101u);
    EXPECT_FALSE(carried_only.contains(&POLICY));
    EXPECT_FALSE(carried_only.contains(&SUCCESSION));
    std::set<std::string_view> labels;
    for (const auto* d : all) EXPECT_TRUE(labels.insert(d->label).second) << d->label;
    std::set<const typed::Descriptor*> declared;
    each(NestedTypes{}, [&]<class R>(R*) { declared.insert(&R::DESCRIPTOR); });
    EXPECT_EQ(declared, all);
}

TEST(SchemaTable, BodiesOfEveryWrittenRecord) {
    // Replies, nested records that a carried row reaches, stream payloads, the status
    // arguments the daemon's own client writes, and the error extras.
    std::size_t nested = 0;
    each(NestedTypes{}, [&]<class R>(R*) {
        nested += &R::DESCRIPTOR != &POLICY && &R::DESCRIPTOR != &SUCCESSION;
    });
    EXPECT_EQ(ReplyTypes::size + nested + StreamTypes::size + 2, 233u);
}

TEST(SchemaTable, ReplyTypesAndDone) {
    // Done is the one reply without fields; every other reply type has a table of its own.
    std::set<const void*> replies;
    std::size_t done = 0;
    for (const auto& e : REQUESTS) {
        if (e.retired) continue;
        if (e.reply.empty()) ++done;
        else replies.insert(e.reply.data());
    }
    for (const auto& e : PROGRAM)
        if (!e.reply.empty()) replies.insert(e.reply.data());
    EXPECT_EQ(done, 24u);
    EXPECT_EQ(replies.size() + 1, 105u);
}

TEST(SchemaTable, Lookups) {
    EXPECT_EQ(by_name(REQUESTS, "recover-keep-succession"), nullptr);
    const auto* retired = by_number(REQUESTS, 165);
    ASSERT_NE(retired, nullptr);
    EXPECT_TRUE(retired->retired);
    EXPECT_EQ(retired->name, "recover-keep-succession");
    EXPECT_EQ(by_name(REQUESTS, "remove-device"), &REMOVE_DEVICE);
    EXPECT_EQ(by_number(REQUESTS, 208), &INSPECT_NODE);
    EXPECT_EQ(by_number(REQUESTS, 17), nullptr);
    EXPECT_EQ(by_name(REQUESTS, "Remove-device"), nullptr);

    auto refused = request_of(REQUESTS, Record().with(0, 165u).with(1, "x").encode());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 3u);
    EXPECT_EQ(refused.error().message, "this service no longer answers request 165, recover-keep-succession");
    auto unknown = request_of(REQUESTS, Record().with(0, 17u).encode());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().status, 3u);
    EXPECT_EQ(unknown.error().message, "this service has no request 17");
    auto known = request_of(REQUESTS, Record().with(0, 35u).encode());
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(*known, &SAY);

    EXPECT_EQ(program(PROGRAM, "--store"), &PROGRAM_STORE);
    EXPECT_EQ(program(PROGRAM, "--clear"), &PROGRAM_CLEAR);
    for (std::string_view word : {"--STORE", "store", "--store ", "-store", "--clear2", ""})
        EXPECT_EQ(program(PROGRAM, word), nullptr) << word;
    EXPECT_EQ(PROGRAM_STORE.reply.data(), StoreReply::FIELDS.data());
    EXPECT_TRUE(PROGRAM_CLEAR.reply.empty());
}

TEST(SchemaTable, RetiredArgumentsAreReadAsAbsent) {
    auto pair_show = typed::Ask<PairShowArgs>::read_request(
        Record().with(0, 14u).with(1, velkaron_encoding::value::Value::list({})).encode());
    ASSERT_TRUE(pair_show.has_value());
    EXPECT_TRUE(*pair_show == PairShowArgs{});
    auto entries = typed::Ask<InspectEntriesArgs>::read_request(
        Record().with(0, 205u).with(4, 10u).with(5, 20u).with(6, 3u).encode());
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->after, std::optional<std::uint64_t>(3));
    EXPECT_FALSE(entries->limit.has_value());
    auto nodes = typed::Ask<InspectNodesArgs>::read_request(
        Record().with(0, 207u).with(5, "x").with(6, 1u).encode());
    ASSERT_TRUE(nodes.has_value());
    EXPECT_TRUE(*nodes == InspectNodesArgs{});
}

}  // namespace
