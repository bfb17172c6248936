// Requests a client may send at any time, refused as they should be and
// answered by a device that goes on running: an answer with nothing
// ringing, before and after first setup, and a saved attachment of
// someone who is no contact. Each once killed the optimised program.

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using ControlRefusals = Bed;

// Whether the device still answers a plain request.
bool answers(const Device& d) {
    return d.alive() && d.ask<table::StatusReply>(table::StatusArgs{}).has_value();
}

TEST_F(ControlRefusals, AnAnswerWithNothingRingingIsRefusedBeforeAndAfterSetup) {
    auto& desk = device("desk", lab.lan());
    ASSERT_FALSE(HasFailure());
    for (const char* when : {"before setup", "after setup"}) {
        // No words at all: the request's number alone.
        auto refused = desk.ask<table::Done>(table::CallAnswerArgs{});
        ASSERT_FALSE(refused) << when;
        EXPECT_EQ(refused.error().status, 1u) << when;
        EXPECT_EQ(refused.error().text, "nothing is ringing") << when;
        ASSERT_TRUE(answers(desk)) << when << ": the device ended after the refusal";
        if (std::string(when) == "before setup") ASSERT_EQ(set_up(desk, "Ada"), "");
    }
}

TEST_F(ControlRefusals, ASavedAttachmentOfSomeoneUnknownIsRefused) {
    auto& desk = device("desk", lab.lan());
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(desk, "Ada"), "");
    struct Case {
        const char* what;
        bool group;
        std::string refusal;  // what the refusal says, in part
    } cases[] = {
        {"a person who is no contact", false, "no contact called \"nobody\""},
        {"a group nobody knows", true, "there is no group"},
    };
    for (const auto& c : cases) {
        table::SaveAttachmentArgs save;
        (c.group ? save.group : save.who) = Reference::text("nobody");
        save.id = Reference::text("x");
        save.to = "x";
        auto refused = desk.ask<table::SaveReply>(save);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().status, 1u) << c.what;
        EXPECT_NE(refused.error().text.find(c.refusal), std::string::npos) << c.what << ": " << refused.error();
        ASSERT_TRUE(answers(desk)) << c.what << ": the device ended after the refusal";
    }
}

}  // namespace
