// Two people meet: Ada's two devices on one LAN, Bea's behind a NAT router
// on it. Ada invites, Bea takes the invitation up by its text; both list
// each other on their devices, they write at once, Bea reacts and marks
// the conversation read, and Bea's second device, added afterwards, catches
// up with all of it and writes too.

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

using namespace testbed;

using JourneyMeet = Bed;

// Whether `d` shows the conversation with these texts and no others.
bool shows(const Device& d, const std::array<std::uint8_t, 8>& who, const std::set<std::string>& want) {
    return texts(messages(d, who)) == want;
}

TEST_F(JourneyMeet, TwoPeopleMeetTalkAndALaterDeviceCatchesUp) {
    const int outside = lab.lan();
    const int home = lab.lan_behind(outside);
    auto& desk = device("desk", outside);
    auto& phone = device("phone", outside);
    auto& bea1 = device("bea1", home);
    ASSERT_FALSE(HasFailure());
    one_person({&desk, &phone}, "Ada");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(bea1, "Bea"), "");

    // Ada's invitation reaches Bea as text; Bea's device dials out through
    // the router to the address in it.
    auto code = invite(desk);
    ASSERT_TRUE(code) << code.error();
    ASSERT_TRUE(code->starts_with("velkaron:")) << *code;
    auto named = accept(bea1, *code);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, "Ada");
    ASSERT_TRUE(eventually([&] { return all_list({&desk, &phone}, "Bea") && all_list({&bea1}, "Ada"); }))
        << "desk " << contacts(desk).size() << ", phone " << contacts(phone).size() << ", bea1 "
        << contacts(bea1).size();
    const auto bea = contact_named(desk, "Bea")->identity;
    const auto ada = contact_named(bea1, "Ada")->identity;
    ASSERT_TRUE(eventually([&] { return talks_with(desk, bea) && talks_with(phone, bea) && talks_with(bea1, ada); }));

    // Both write at once; every device shows both, in whichever order.
    auto said = say(phone, bea, "Hello from Ada");
    ASSERT_TRUE(said) << said.error();
    said = say(bea1, ada, "Hello from Bea");
    ASSERT_TRUE(said) << said.error();
    const std::set<std::string> two{"Hello from Ada", "Hello from Bea"};
    ASSERT_TRUE(eventually([&] { return shows(desk, bea, two) && shows(phone, bea, two) && shows(bea1, ada, two); }))
        << "desk " << texts(messages(desk, bea)).size() << ", phone " << texts(messages(phone, bea)).size()
        << ", bea1 " << texts(messages(bea1, ada)).size();
    EXPECT_TRUE(eventually([&] { return unread(bea1, ada) == 1u; })) << unread(bea1, ada).value_or(99);

    // Bea reacts to Ada's message and marks the conversation read: Ada's
    // devices show the reaction and the message read.
    const auto adas = message_of(messages(bea1, ada), "Hello from Ada");
    ASSERT_TRUE(adas);
    EXPECT_FALSE(adas->mine);
    table::ReactArgs react;
    react.who = ref_of(ada);
    react.id = Reference::id(velkaron_interface::typed::Bytes(adas->id.begin(), adas->id.end()));
    react.text = "+1";
    ASSERT_TRUE(bea1.ask<table::Done>(react));
    table::MarkReadArgs mark;
    mark.who = ref_of(ada);
    auto marked = bea1.ask<table::MarkReadReply>(mark);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->marked);
    EXPECT_EQ(unread(bea1, ada), 0u);
    const auto reacted_and_read = [&](const Device& d) {
        const auto m = message_of(messages(d, bea), "Hello from Ada");
        return m && m->mine && m->state == "read" && m->reactions.size() == 1 && m->reactions[0].text == "+1" &&
               m->reactions[0].count == 1 && !m->reactions[0].mine;
    };
    EXPECT_TRUE(eventually([&] { return reacted_and_read(desk) && reacted_and_read(phone); }));

    // Bea's second device, started now and added by code, catches up with
    // the contact and the whole conversation, the mark included.
    auto& bea2 = device("bea2", home);
    ASSERT_FALSE(HasFailure());
    auto added = pair(bea1, bea2);
    ASSERT_TRUE(added) << added.error();
    ASSERT_TRUE(eventually([&] { return lists_agree({&bea1, &bea2}, 2); }));
    ASSERT_TRUE(eventually([&] { return all_list({&bea1, &bea2}, "Ada") && talks_with(bea2, ada); }));
    EXPECT_TRUE(eventually([&] { return shows(bea2, ada, two); })) << texts(messages(bea2, ada)).size();
    EXPECT_TRUE(eventually([&] {
        const auto m = message_of(messages(bea2, ada), "Hello from Ada");
        return m && m->reactions.size() == 1 && m->reactions[0].mine && unread(bea2, ada) == 0u;
    }));

    // What it writes reaches Ada's devices, through the router.
    said = say(bea2, ada, "Hello from Bea's laptop");
    ASSERT_TRUE(said) << said.error();
    const std::set<std::string> three{"Hello from Ada", "Hello from Bea", "Hello from Bea's laptop"};
    EXPECT_TRUE(eventually([&] { return shows(desk, bea, three) && shows(phone, bea, three); }))
        << "desk " << texts(messages(desk, bea)).size() << ", phone " << texts(messages(phone, bea)).size();
    EXPECT_TRUE(eventually([&] { return shows(bea1, ada, three); }));
}

}  // namespace
