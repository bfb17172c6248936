// The refusals of the call requests, through a hub's control socket.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velkarond/calls/state.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace calls_requests_test {

using velkarond::calls::Call;
using velkarond::calls::State;
using Ref = velkaron_interface::typed::Reference;

Ref some(std::uint8_t b) { return Ref::id(Bytes(32, b)); }

class CallsRequests : public ControlHub {
  protected:
    template <class A>
    Replied asked(const A& args) {
        auto c = client();
        return ask(c, request(args));
    }
    void put(State state, std::optional<velkarond::calls::Formats> offered) {
        velkarond::calls::lock(*hub->calls, [&](std::optional<Call>& slot) {
            slot = Call::make({7}, {8}, "Bo", {9}, state, std::nullopt);
            slot->offered = std::move(offered);
        });
    }
};

Replied refused(std::string text) { return {1, std::move(text)}; }

TEST_F(CallsRequests, StartRefusesWhatItCannotRing) {
    struct Case {
        const char* what;
        table::CallStartArgs args;
        Replied want;
    };
    const auto start = [](auto f) {
        table::CallStartArgs a;
        f(a);
        return a;
    };
    const std::vector<Case> cases{
        {"nothing", {}, refused("missing argument who")},
        {"ring with who", start([](auto& a) {
             a.who = some(1);
             a.group = some(2);
             a.ring = std::vector<Ref>{some(3)};
         }),
         refused("`ring` names members of a group: it is not for a call with one person")},
        {"an empty ring", start([](auto& a) {
             a.group = some(2);
             a.ring = std::vector<Ref>{};
         }),
         refused("`ring` names someone to ring")},
        {"ring without group", start([](auto& a) { a.ring = std::vector<Ref>{some(3)}; }),
         refused("missing argument group")},
        {"a short format", start([](auto& a) {
             a.who = some(1);
             a.formats = std::vector<Bytes>{Bytes(32, 1), Bytes(16, 1)};
         }),
         refused("a format is 32 bytes of hex")},
        {"no format", start([](auto& a) {
             a.who = some(1);
             a.formats = std::vector<Bytes>{};
         }),
         refused("a call offers at least one format")},
        {"three formats", start([](auto& a) {
             a.who = some(1);
             a.format_names = std::vector<std::string>{"voice 1", "video vp8 1", "other"};
         }),
         refused("a call offers at most 2 formats")},
        {"names before hashes", start([](auto& a) {
             a.who = some(1);
             a.format_names = std::vector<std::string>{"voice 1", "voice 1", "video vp8 1", "other"};
             a.formats = std::vector<Bytes>{Bytes(3, 1)};
         }),
         refused("a call offers at most 2 formats")},
    };
    for (const auto& c : cases) EXPECT_EQ(asked(c.args), c.want) << c.what;
}

TEST_F(CallsRequests, AnswerRefusesWhatItCannotAnswer) {
    using velkarond::calls::voice;
    const auto answer = [](auto f) {
        table::CallAnswerArgs a;
        f(a);
        return a;
    };
    EXPECT_EQ(asked(table::CallAnswerArgs{}), refused("nothing is ringing"));
    EXPECT_EQ(asked(answer([](auto& a) { a.formats = std::vector<Bytes>{Bytes(31, 0)}; })),
              refused("a format is 32 bytes of hex"));
    put(State::ringing, std::nullopt);
    EXPECT_EQ(asked(answer([](auto& a) { a.reach = false; })),
              refused("`reach` is for a call in a group: a call between two people joins nothing"));
    EXPECT_EQ(asked(answer([](auto& a) { a.join = false; })),
              refused("`join` is for a call that rings in a group only offered to you: a call between two "
                      "people joins nothing"));
    EXPECT_EQ(asked(table::CallAnswerArgs{}), refused("that call has gone"));
    put(State::live, std::nullopt);
    EXPECT_EQ(asked(table::CallAnswerArgs{}), refused("this call offered only voice"));
    put(State::live, velkarond::calls::Formats{voice()});
    EXPECT_EQ(asked(table::CallAnswerArgs{}), refused("that call has gone"));
    put(State::calling, std::nullopt);
    EXPECT_EQ(asked(table::CallAnswerArgs{}), refused("nothing is ringing"));
}

TEST_F(CallsRequests, EndWithNoCallIsDoneAndCallShowsNothing) {
    EXPECT_EQ(asked(table::CallEndArgs{}), Replied{});
    auto c = client();
    send(c, request(table::CallArgs{}));
    auto reply = velkaron_interface::typed::read_reply_into<table::CallReply>("call", message(c));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->call);
    EXPECT_FALSE(reply->ended);
}

TEST_F(CallsRequests, EndingARingingCallDeclinesIt) {
    put(State::ringing, std::nullopt);
    EXPECT_EQ(asked(table::CallEndArgs{}), Replied{});
    auto ended = velkarond::calls::last_ended(*hub->calls, [](const auto& e) { return e; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->how, "declined");
    EXPECT_EQ(ended->name, "Bo");
}

}  // namespace calls_requests_test
