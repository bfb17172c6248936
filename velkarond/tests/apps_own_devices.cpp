// One application space on two devices of one person, both hubs running
// on loopback: what one device's program writes, the other's lists under
// its own handles, fetching the files from the first device, and a program
// watching one device sees what the other device wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "velkarond/net/serve.hpp"
#include "velkarond/tests/apps_devices.hpp"

namespace {

namespace apps_own_devices {

using namespace apps_devices;
using velkaron_blob::ObjectId;

std::set<ObjectId> objects_of(Device& d) {
    std::set<ObjectId> out;
    auto listed = d.hub()->net->objects->list();
    if (listed)
        for (const auto& o : *listed) out.insert(o.id);
    return out;
}

class AppsOwnDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(own_devices::started_in_touch(a, b, "Desk"));
        ASSERT_TRUE(own_devices::until([&] { return b.hub()->core()->account_id().has_value(); }));
    }

    // The nodes of the space the program lists, from `since` when given.
    Record nodes(Program& p, const Bytes& space, std::optional<std::uint64_t> since = {}) {
        Record r = app_req(7).with(1, space);
        if (since) r = std::move(r).with(4, *since);
        return p.ask(r);
    }
    // The program's handle of the one member of the space.
    Bytes me(Program& p, const Bytes& space) {
        const Record r = p.ask(app_req(6).with(1, space));
        EXPECT_EQ(app_status(r), 0u) << app_message(r);
        const auto members = app_list(r, 2);
        return members.size() == 1 ? app_bytes(*members[0].as_record(), 1) : Bytes{};
    }
    // The space once the device's account records it and the device holds
    // it whole, with at least `nodes` nodes of the program's listing.
    Bytes approved_on_b(Program& p, const Bytes& document, std::size_t at_least) {
        const auto root = velkaron_space::application::name_of(document);
        EXPECT_TRUE(own_devices::until([&] { return !apps::spaces_of_application(*b.hub(), root).empty(); }));
        Bytes space = approve_on(b, p, document);
        EXPECT_TRUE(own_devices::until([&] { return app_list(nodes(p, space), 2).size() >= at_least; }));
        return space;
    }

    Device a{"apps-a"}, b{"apps-b"};
    TempDir files;
};

TEST_F(AppsOwnDevices, AFilePutOnOneDeviceIsFetchedFromItOnTheOther) {
    const Bytes doc = app_document();
    auto on_a = program_on(a);
    ASSERT_EQ(app_status(on_a.hello({doc})), 0u);
    const Bytes space_a = new_space_on(a, on_a, doc);
    ASSERT_EQ(space_a.size(), 16u);

    std::string words(300'000, '\0');
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<char>(i * 31 + (i >> 9));
    write_file(files / "in.bin", words);
    const auto before_put = objects_of(a);
    const Record put = on_a.ask(app_req(9).with(1, space_a).with(2, (files / "in.bin").string()));
    ASSERT_EQ(app_status(put), 0u) << app_message(put);
    const Bytes file_a = app_bytes(put, 2);
    const Bytes who_a = me(on_a, space_a);
    const Record wrote = on_a.ask(app_req(8).with(1, space_a).with(
        2, Value::list({app_create(Record().with(1, std::string("plans")).with(2, who_a).with(3, file_a))})));
    ASSERT_EQ(app_status(wrote), 0u) << app_message(wrote);
    ASSERT_EQ(app_list(wrote, 2).size(), 1u);
    const Bytes id = *app_list(wrote, 2)[0].as_bytes();

    auto on_b = program_on(b);
    ASSERT_EQ(app_status(on_b.hello({doc})), 0u);
    const Bytes space_b = approved_on_b(on_b, doc, 1);
    EXPECT_NE(space_b, space_a) << "handles differ between devices";
    const Record listed = nodes(on_b, space_b);
    ASSERT_EQ(app_list(listed, 2).size(), 1u);
    const Record& node = *app_list(listed, 2)[0].as_record();
    EXPECT_EQ(app_bytes(node, 1), id) << "node ids are the space's own";
    const Value* who_b = app_node_field(node, 2);
    const Value* file_b = app_node_field(node, 3);
    ASSERT_TRUE(who_b && who_b->as_bytes() && file_b && file_b->as_bytes());
    EXPECT_EQ(Bytes(who_b->as_bytes()->begin(), who_b->as_bytes()->end()), me(on_b, space_b));
    EXPECT_NE(Bytes(who_b->as_bytes()->begin(), who_b->as_bytes()->end()), who_a);
    EXPECT_NE(Bytes(file_b->as_bytes()->begin(), file_b->as_bytes()->end()), file_a);

    // The file's objects are those the put added on A (A's other objects,
    // written meanwhile, are no part of it). B holds none of them yet, or
    // only some that its own fetching brought: the get fetches the rest.
    std::set<ObjectId> of_the_file;
    for (const auto& o : objects_of(a))
        if (!before_put.contains(o)) of_the_file.insert(o);
    ASSERT_FALSE(of_the_file.empty());
    const auto to = files / "out.bin";
    const Record got = on_b.ask(app_req(10).with(1, space_b).with(2, *file_b->as_bytes()).with(3, to.string()));
    ASSERT_EQ(app_status(got), 0u) << app_message(got);
    EXPECT_EQ(got.uint(2).value_or(0), words.size());
    EXPECT_EQ(read_file(to), words);
    // Fetched objects are listed once B's store has flushed them.
    EXPECT_TRUE(own_devices::until([&] {
        const auto now_on_b = objects_of(b);
        return std::ranges::all_of(of_the_file, [&](const ObjectId& o) { return now_on_b.contains(o); });
    }));

    // A's handle of the file is no handle on B.
    const Record theirs = on_b.ask(app_req(10).with(1, space_b).with(2, file_a).with(3, (files / "x").string()));
    EXPECT_EQ(app_message(theirs), "no file of that space has that handle: list its nodes first");
}

TEST_F(AppsOwnDevices, NodesSinceAndWatchShowWhatTheOtherDeviceWrote) {
    const Bytes doc = app_document();
    auto on_a = program_on(a);
    ASSERT_EQ(app_status(on_a.hello({doc})), 0u);
    const Bytes space_a = new_space_on(a, on_a, doc);
    const Record wrote = on_a.ask(app_req(8).with(1, space_a).with(
        2, Value::list({app_create(Record().with(1, std::string("one"))),
                        app_create(Record().with(1, std::string("two")))})));
    ASSERT_EQ(app_status(wrote), 0u) << app_message(wrote);
    const Bytes one = *app_list(wrote, 2)[0].as_bytes();
    const Bytes two = *app_list(wrote, 2)[1].as_bytes();
    const Record before = nodes(on_a, space_a);
    ASSERT_EQ(app_list(before, 2).size(), 2u);
    const std::uint64_t seen = before.uint(3).value_or(0);

    auto watching = program_on(a);
    ASSERT_EQ(app_status(watching.hello({doc})), 0u);
    ASSERT_EQ(watching.ask(app_req(2)), Record().with(0, std::uint64_t{0}));
    const Record first = watching.next();
    EXPECT_EQ(app_bytes(first, 1), space_a);
    EXPECT_EQ(first.uint(2).value_or(0), seen) << "the first pass tells where the space is";

    auto on_b = program_on(b);
    ASSERT_EQ(app_status(on_b.hello({doc})), 0u);
    const Bytes space_b = approved_on_b(on_b, doc, 2);
    const Bytes who_b = me(on_b, space_b);
    for (const auto& [what, ops] : std::vector<std::pair<const char*, Value>>{
             {"a new note", Value::list({app_create(Record().with(1, std::string("three")).with(2, who_b))})},
             {"a changed title", Value::list({Value(Record()
                                                        .with(0, std::uint64_t{33})
                                                        .with(1, two)
                                                        .with(2, std::uint64_t{1})
                                                        .with(3, std::string("two, changed")))})}}) {
        const Record r = on_b.ask(app_req(8).with(1, space_b).with(2, ops));
        ASSERT_EQ(app_status(r), 0u) << what << ": " << app_message(r);
    }

    // A lists only what B wrote once both entries arrived, B's member
    // handle given out as A's.
    Record since;
    ASSERT_TRUE(own_devices::until([&] {
        since = nodes(on_a, space_a, seen);
        return app_list(since, 2).size() == 2;
    }));
    std::map<std::string, Record> by_title;
    for (const Value& n : app_list(since, 2)) {
        const Value* title = app_node_field(*n.as_record(), 1);
        ASSERT_TRUE(title && title->as_text());
        by_title.emplace(*title->as_text(), *n.as_record());
    }
    ASSERT_TRUE(by_title.contains("three") && by_title.contains("two, changed"));
    EXPECT_EQ(app_bytes(by_title.at("two, changed"), 1), two);
    const Value* who = app_node_field(by_title.at("three"), 2);
    ASSERT_TRUE(who && who->as_bytes());
    EXPECT_EQ(Bytes(who->as_bytes()->begin(), who->as_bytes()->end()), me(on_a, space_a));
    EXPECT_TRUE(std::ranges::none_of(app_list(since, 2), [&](const Value& n) {
        return app_bytes(*n.as_record(), 1) == one;
    })) << "the unchanged note is not listed";
    const std::uint64_t now = since.uint(3).value_or(0);
    EXPECT_GE(now, seen + 2) << "one at least for each entry that arrived";

    // The watch tells each pass's sequence once, up to where the space is now.
    std::uint64_t told = seen;
    while (told < now) {
        const Record notice = watching.next();
        ASSERT_EQ(notice.uint(0).value_or(9), 1u);
        EXPECT_EQ(app_bytes(notice, 1), space_a);
        const std::uint64_t seq = notice.uint(2).value_or(0);
        ASSERT_GT(seq, told) << "a pass tells a space only when its sequence moved";
        told = seq;
    }
    EXPECT_EQ(told, now);
}

}  // namespace apps_own_devices

}  // namespace
