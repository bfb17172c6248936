// The arguments the contact, invitation, introduction and conversation
// handlers require, checked in their order before anything is called: a
// hub without an identity answers each missing one by name (the frame
// capitalises the refusals of "accept").

#include <gtest/gtest.h>

#include "velkarond/control/handlers.hpp"
#include "velkarond/tests/control_args.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace control_conversation_args_test {

using control_args::Case;
using control_args::missing;
using control_args::named;

// Adds no set-up of its own, unlike ControlDevices, which writes an identity log first, so the
// requests below meet the hub as ControlHub leaves it.
class ControlConversationArgs : public ControlHub {};

// Where several arguments are absent, the expected reply also fixes the order of the checks. For
// example, save_group lacks both id and to, and id must be named, while save_who has its id and is
// asked for to.
std::vector<Case> cases() {
    table::ContactArgs only_who;
    only_who.who = named("someone");
    table::ContactArgs no_host;
    no_host.who = named("someone");
    no_host.setting = "no-host";
    table::ContactArgs name_without_who;
    name_without_who.name = "Sam";
    name_without_who.setting = "trust";
    // No setting is given here, yet the expected reply names who. A picture therefore puts the
    // check for who ahead of the one for setting, which a request with nothing in it fails first.
    table::ContactArgs picture_without_who;
    picture_without_who.picture = "";
    table::AcceptArgs accept_for;
    accept_for.for_ = named("nobody");
    table::IntroduceArgs to_missing;
    to_missing.who = named("someone");
    table::GroupConnectArgs who_missing;
    who_missing.group = named("Walk");

    table::SayArgs say_who_only;
    say_who_only.who = named("someone");
    table::SayArgs say_text_only;
    say_text_only.text = "hi";
    // Both a group and a contact are given and the answer is still about text, so naming the two
    // together is not what gets refused here.
    table::SayArgs say_group;
    say_group.group = named("Walk");
    say_group.who = named("someone");
    table::SaveAttachmentArgs save_who;
    save_who.who = named("someone");
    save_who.id = named("00");
    table::SaveAttachmentArgs save_group;
    save_group.group = named("Walk");
    table::EditMessageArgs edit_group;
    edit_group.group = named("Walk");
    edit_group.id = named("00");
    table::ReactArgs react_who;
    react_who.who = named("someone");
    table::DeleteMessageArgs delete_group;
    delete_group.group = named("Walk");
    table::MessagesArgs messages_before;
    messages_before.before = named("00");

    // With neither who nor group, the rows for say, save-attachment, delete-message, mark-read and
    // messages expect who to be named. The group-connect rows differ: that request needs both and
    // asks for group first.
    return {
        {"contact with nothing", request<table::ContactArgs>(), missing("setting")},
        {"contact with only who", request(only_who), missing("setting")},
        {"contact no-host without host", request(no_host), missing("host")},
        {"contact name without who", request(name_without_who), missing("who")},
        {"contact picture without who", request(picture_without_who), missing("who")},
        {"accept without code", request(accept_for), "Missing argument code"},
        {"cancel-invitation", request<table::CancelInvitationArgs>(), missing("id")},
        {"introduce without who", request<table::IntroduceArgs>(), missing("who")},
        {"introduce without to", request(to_missing), missing("to")},
        {"introduction-accept", request<table::IntroductionAcceptArgs>(), missing("id")},
        {"introduction-decline", request<table::IntroductionDeclineArgs>(), missing("id")},
        {"group-connect without group", request<table::GroupConnectArgs>(), missing("group")},
        {"group-connect without who", request(who_missing), missing("who")},
        {"say with neither", request<table::SayArgs>(), missing("who")},
        {"say to a contact without text", request(say_who_only), missing("text")},
        {"say with only text", request(say_text_only), missing("who")},
        {"say to a group without text", request(say_group), missing("text")},
        {"save-attachment with neither", request<table::SaveAttachmentArgs>(), missing("who")},
        {"save-attachment without to", request(save_who), missing("to")},
        {"save-attachment to a group without id", request(save_group), missing("id")},
        {"edit-message in a group without text", request(edit_group), missing("text")},
        {"react without id", request(react_who), missing("id")},
        {"delete-message in a group without id", request(delete_group), missing("id")},
        {"delete-message with neither", request<table::DeleteMessageArgs>(), missing("who")},
        {"mark-read with neither", request<table::MarkReadArgs>(), missing("who")},
        {"messages with neither", request(messages_before), missing("who")},
    };
}

TEST_F(ControlConversationArgs, EachMissingArgumentIsNamedInTheTablesOrder) {
    auto c = client();
    for (const auto& each : cases()) {
        // EXPECT lets the remaining cases run after a mismatch, and the label tells which one
        // failed. The requests share one client, so a refusal must leave it able to ask again.
        EXPECT_EQ(ask(c, each.message), (Replied{1, each.reply})) << each.what;
    }
}

TEST_F(ControlConversationArgs, EveryRequestOfTheseGroupsHasItsOwnHandler) {
    // 32 and 41 are not in the list, so it cannot be shortened to ranges without asserting more.
    // No request is sent; a number passes as soon as a handler is registered for it.
    for (std::uint64_t n : {10, 30, 31, 33, 34, 35, 36, 37, 38, 39, 40, 42, 43, 44, 45, 46, 47, 48, 49, 81})
        EXPECT_TRUE(velkarond::control::typed::has_handler(n)) << n;
}

}  // namespace control_conversation_args_test
