// A conversation between two people's running hubs on 127.0.0.1 whose
// contact was made by a real exchange: what A says reaches B's listing,
// shows "sent" on A once the confirmation task ran and "read" once B
// marked it read.

#include <gtest/gtest.h>

#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/tests/contact_people.hpp"

namespace contacts_exchanged_test {

namespace contacts = velkarond::contacts;
using contact_people::Person;
using own_devices::until;
using velkaron_interface::Ref;

// Starts both hubs, makes the two people contacts and waits until they are in touch, so a test can
// begin with the first message.
class ContactsExchanged : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pace is held outside the fixture, so TearDown has to put back 1000 for the tests
        // that follow. It is set before the hubs start so that they run with it from the
        // beginning.
        contacts::pace().per_mille.store(400);
        a.start();
        b.start();
        // A fatal assertion inside start() returns from start() only, so SetUp has to stop here
        // itself before it uses a hub that never came up.
        if (HasFatalFailure()) return;
        auto failed = contact_people::befriend(a, b);
        ASSERT_FALSE(failed) << *failed;
        failed = contact_people::in_touch(a, b);
        ASSERT_FALSE(failed) << *failed;
    }
    void TearDown() override { contacts::pace().per_mille.store(1000); }

    static Ref of(const Person& p) {
        return Ref::Id{velkaron_interface::Bytes(p.id.begin(), p.id.end())};
    }
    // A failed listing reads as an empty one, so the polls below simply try again; a lasting
    // failure shows as a wait that ran out.
    std::vector<velkaron_interface::table::Message> listed(Person& on, const Person& with) {
        auto got = contacts::messages(*on.hub(), of(with), std::nullopt);
        return got ? *got : std::vector<velkaron_interface::table::Message>{};
    }

    Person a{"Ann", "exchanged-a"};
    Person b{"Ben", "exchanged-b"};
};

TEST_F(ContactsExchanged, WhatASaysIsListedOnBSentAndThenRead) {
    auto first = a.hub()->runtime.block_on(contacts::say(a.hub(), contacts::SayArgs{of(b), "hello", {}, {}}));
    ASSERT_TRUE(first) << first.error().message();
    // The reply names the earlier message by the hex text of its id, yet B must list it under the
    // id itself.
    const Ref earlier = Ref::Name{velkaron_interface::hex(first->id)};
    auto reply = a.hub()->runtime.block_on(contacts::say(a.hub(), contacts::SayArgs{of(b), "again", earlier, {}}));
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_TRUE(until([&] { return listed(b, a).size() == 2; }));
    const auto on_b = listed(b, a);
    EXPECT_EQ(on_b[0].text, "hello");
    EXPECT_EQ(on_b[1].reply_to, first->id);
    EXPECT_TRUE(until([&] {
        // Size and states are taken from one listing, and the size is checked first so that the
        // indexing stays in range.
        const auto mine = listed(a, b);
        return mine.size() == 2 && mine[0].state == "sent" && mine[1].state == "sent";
    }));
    ASSERT_TRUE(contacts::mark_read(*b.hub(), of(a)));
    EXPECT_TRUE(until([&] {
        const auto mine = listed(a, b);
        return mine.size() == 2 && mine[1].state == "read";
    }));
}

}  // namespace contacts_exchanged_test
