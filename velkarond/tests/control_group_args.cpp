// The arguments the group handlers require, checked in their order before
// anything is called, and the choices of "group-reach" made before the
// group is resolved: a hub without an identity answers each by name.

#include <gtest/gtest.h>

#include "velkarond/control/handlers.hpp"
#include "velkarond/tests/control_args.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace control_group_args_test {

using control_args::Case;
using control_args::missing;
using control_args::named;
using velkaron_interface::typed::Reference;

// Adds nothing to ControlHub; it gives these tests a suite name of their own.
class ControlGroupArgs : public ControlHub {};

// Builds one row per refusal. Arguments that come later in the order are often filled in while an
// earlier one is left out, which shows that the first gap is the one named and that a later value
// does not hide it. The names used, such as Walk and Sam, need not exist on the hub, because each
// row is refused before they are looked up.
std::vector<Case> cases() {
    table::GroupCreateArgs create_people;
    create_people.people = std::vector<Reference>{named("Sam")};
    create_people.for_call = true;
    table::GroupMemberArgs member_group;
    member_group.group = named("Walk");
    member_group.shown = "Al";
    table::GroupRemoveArgs remove_group;
    remove_group.group = named("Walk");
    // The two role requests pin the middle of the order. With group and role set, the reply names
    // who; with group and who set, it names role. Group is asked for before either.
    table::GroupRoleArgs role_group;
    role_group.group = named("Walk");
    role_group.role = "admin";
    table::GroupRoleArgs role_who;
    role_who.group = named("Walk");
    role_who.who = named("Sam");
    table::GroupLeaveArgs leave_admins;
    leave_admins.admins = std::vector<Reference>{named("Sam")};
    leave_admins.anyway = true;
    table::GroupMembersArgs members_paged;
    members_paged.after = 1;
    members_paged.limit = 2;
    // The move's bytes do not matter here, since the missing group is reported first.
    table::GroupConfirmMoveArgs confirm_lists;
    confirm_lists.moves = std::vector<Bytes>{Bytes(32, 1)};

    // group-reach: `share` comes first, even without a group; a host with
    // share true is refused before the group is looked for.
    table::GroupReachArgs reach_group_only;
    reach_group_only.group = named("Walk");
    table::GroupReachArgs reach_host_only;
    reach_host_only.host = "desk";
    table::GroupReachArgs reach_host_sharing;
    reach_host_sharing.host = "desk";
    reach_host_sharing.share = true;
    // Copied after host and share are set, so it differs from the row before only by its group.
    // The reply is still about the host and says nothing of "nowhere", so the refusal does not
    // depend on whether a group is given.
    table::GroupReachArgs reach_host_sharing_group = reach_host_sharing;
    reach_host_sharing_group.group = named("nowhere");
    // With share false a host is allowed, so this request passes both earlier checks and stops at
    // the missing group.
    table::GroupReachArgs reach_host_no;
    reach_host_no.host = "desk";
    reach_host_no.share = false;
    table::GroupReachArgs reach_share;
    reach_share.share = true;
    // False is an answer and differs from leaving share out: this one gets as far as the missing
    // group, while a request with only a group is asked whether to share.
    table::GroupReachArgs reach_no;
    reach_no.share = false;

    // Each row holds a label, the encoded request and the exact text expected back. The label is
    // only printed when the row fails, so it should say which arguments were given.
    return {
        {"group-create with nothing", request<table::GroupCreateArgs>(), missing("name")},
        {"group-create with people only", request(create_people), missing("name")},
        {"group-join", request<table::GroupJoinArgs>(), missing("group")},
        {"group-decline", request<table::GroupDeclineArgs>(), missing("group")},
        {"group-leave with admins only", request(leave_admins), missing("group")},
        {"group-add", request<table::GroupAddArgs>(), missing("group")},
        {"group-remove with nothing", request<table::GroupRemoveArgs>(), missing("group")},
        {"group-remove without who", request(remove_group), missing("who")},
        {"group-members with nothing", request<table::GroupMembersArgs>(), missing("group")},
        {"group-members paged", request(members_paged), missing("group")},
        {"group-set", request<table::GroupSetArgs>(), missing("group")},
        {"group-member with nothing", request<table::GroupMemberArgs>(), missing("group")},
        {"group-member without who", request(member_group), missing("who")},
        {"group-role with nothing", request<table::GroupRoleArgs>(), missing("group")},
        {"group-role without who", request(role_group), missing("who")},
        {"group-role without role", request(role_who), missing("role")},
        {"group-post-again", request<table::GroupPostAgainArgs>(), missing("group")},
        {"group-moved-seen", request<table::GroupMovedSeenArgs>(), missing("group")},
        {"group-confirm-move with moves only", request(confirm_lists), missing("group")},
        {"group-leaving", request<table::GroupLeavingArgs>(), missing("group")},
        {"group-rejoin", request<table::GroupRejoinArgs>(), missing("group")},
        {"group-reach with nothing", request<table::GroupReachArgs>(), "say whether to share: share"},
        {"group-reach with only group", request(reach_group_only), "say whether to share: share"},
        {"group-reach with only host", request(reach_host_only), "say whether to share: share"},
        {"group-reach host sharing", request(reach_host_sharing), "a host is taken out with share false"},
        {"group-reach host sharing, group not resolved", request(reach_host_sharing_group),
         "a host is taken out with share false"},
        {"group-reach host without group", request(reach_host_no), missing("group")},
        {"group-reach sharing without group", request(reach_share), missing("group")},
        {"group-reach saying no without group", request(reach_no), missing("group")},
    };
}

// One client sends every row in turn, so a refusal must also leave the connection fit for the next
// request. EXPECT_EQ lets the remaining rows run after a mismatch. Every refusal here carries
// status 1.
TEST_F(ControlGroupArgs, EachMissingArgumentIsNamedInTheTablesOrder) {
    auto c = client();
    for (const auto& each : cases()) {
        EXPECT_EQ(ask(c, each.message), (Replied{1, each.reply})) << each.what;
    }
}

TEST_F(ControlGroupArgs, EveryGroupRequestHasItsOwnHandler) {
    // Both ends are included, so this checks 18 request numbers; 71, for one, is group-create. A
    // group request numbered outside 70 to 87 would not be covered until the bounds are widened.
    // The number is printed when its handler is absent.
    for (std::uint64_t n = 70; n <= 87; ++n) EXPECT_TRUE(velkarond::control::typed::has_handler(n)) << n;
}

}  // namespace control_group_args_test
