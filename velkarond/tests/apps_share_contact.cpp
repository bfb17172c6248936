// A program shares its application space with a real contact: the user
// picks the contact, the contact's client lists the offer with app-offers
// and joins it with app-join, and a program there then sees what was
// written in it. Both hubs on loopback, every answer through their control
// sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "encoding/text.hpp"
#include "velkarond/tests/apps_devices.hpp"

namespace {

namespace apps_share_contact {

using namespace apps_devices;
using contact_people::Person;

std::vector<table::AppOffer> offers_on(Person& p) {
    auto r = control_people::ask<table::AppOffersReply>(p, table::AppOffersArgs{});
    EXPECT_TRUE(r) << r.error();
    return r ? r->offers : std::vector<table::AppOffer>{};
}

TEST(AppsShareContact, AShareIsOfferedToTheContactAndJoinedThere) {
    Person ann("Ann", "apps-ann");
    Person ben("Ben", "apps-ben");
    ann.start();
    ben.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(contact_people::befriend(ann, ben), std::nullopt);
    // Dial once more after the exchange: its session may stay the invitation's.
    ASSERT_EQ(contact_people::in_touch(ann, ben), std::nullopt);

    const Bytes doc = app_document();
    auto on_ann = program_on(ann.device);
    ASSERT_EQ(app_status(on_ann.hello({doc})), 0u);
    const Bytes space = new_space_on(ann.device, on_ann, doc);
    const Record wrote = on_ann.ask(
        app_req(8).with(1, space).with(2, Value::list({app_create(Record().with(1, std::string("for Ben")))})));
    ASSERT_EQ(app_status(wrote), 0u) << app_message(wrote);

    on_ann.send(app_req(11).with(1, space));
    const auto q = question_on(ann.device);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->asks, "share");
    EXPECT_EQ(q->role, "writer");
    EXPECT_EQ(q->what, "Jotter wants to share Trip. Choose whom to share it with: they can see and change it "
                       "unless you say otherwise.");
    const auto refused = answer_on(ann.device, true, {control_people::id_of(ben.id)});
    ASSERT_FALSE(refused) << *refused;
    const Record shared = on_ann.next();
    ASSERT_EQ(app_status(shared), 0u) << app_message(shared);
    EXPECT_EQ(app_list(shared, 2).size(), 2u) << "Ann and Ben";

    // Ben's client lists the offer once the space has reached Ben's hub.
    std::vector<table::AppOffer> offered;
    ASSERT_TRUE(own_devices::until([&] {
        offered = offers_on(ben);
        return !offered.empty();
    }, 40s));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].from, "Ann");
    EXPECT_EQ(offered[0].name, "Trip");
    EXPECT_EQ(offered[0].application, "Notes");
    EXPECT_EQ(offered[0].sentence, "Takes notes.");
    const auto id = offered[0].space;
    EXPECT_TRUE(apps::spaces_of_application(*ben.hub(), velkaron_space::application::name_of(doc)).empty())
        << "offered is not joined";

    // Joined by an upper-case prefix of its id.
    std::string prefix = velkaron_encoding::text::hex(id).substr(0, 10);
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    table::AppJoinArgs join;
    join.space = control_people::named(prefix);
    auto joined = control_people::ask<table::AppJoinReply>(ben, join);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->space, id);
    EXPECT_EQ(joined->name, "Trip");
    EXPECT_TRUE(offers_on(ben).empty()) << "a joined space is offered no more";
    auto again = control_people::ask<table::AppJoinReply>(ben, join);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (Refused{1, "nothing offered to you is " + prefix}));

    // A program on Ben's device asks for the joined space and reads Ann's note.
    auto on_ben = program_on(ben.device);
    ASSERT_EQ(app_status(on_ben.hello({doc})), 0u);
    const Bytes there = approve_on(ben.device, on_ben, doc);
    ASSERT_EQ(there.size(), 16u);
    const Record listed = on_ben.ask(app_req(7).with(1, there));
    ASSERT_EQ(app_status(listed), 0u) << app_message(listed);
    ASSERT_EQ(app_list(listed, 2).size(), 1u);
    const Value* title = app_node_field(*app_list(listed, 2)[0].as_record(), 1);
    ASSERT_TRUE(title && title->as_text());
    EXPECT_EQ(*title->as_text(), "for Ben");
}

}  // namespace apps_share_contact

}  // namespace
