#pragma once
// The handlers of groups: "groups", "group-create", "group-join",
// "group-decline", "group-leave", "group-reach", "group-add",
// "group-remove", "group-members", "group-set", "group-member",
// "group-role", "group-post-again",
// "group-moved-seen", "group-confirm-move", "group-leaving" and
// "group-rejoin". Each checks its required arguments in order and hands
// the request to the groups service.

#include "interface/table/requests.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_GROUP_HANDLER(Args)                                        \
    template <>                                                             \
    struct Handler<velkaron_interface::table::Args> {                       \
        static Answer answer(velkaron_interface::table::Args args, const Hub& hub); \
    };
VELKARON_GROUP_HANDLER(GroupsArgs)
VELKARON_GROUP_HANDLER(GroupCreateArgs)
VELKARON_GROUP_HANDLER(GroupJoinArgs)
VELKARON_GROUP_HANDLER(GroupDeclineArgs)
VELKARON_GROUP_HANDLER(GroupLeaveArgs)
VELKARON_GROUP_HANDLER(GroupReachArgs)
VELKARON_GROUP_HANDLER(GroupAddArgs)
VELKARON_GROUP_HANDLER(GroupRemoveArgs)
VELKARON_GROUP_HANDLER(GroupMembersArgs)
VELKARON_GROUP_HANDLER(GroupSetArgs)
VELKARON_GROUP_HANDLER(GroupMemberArgs)
VELKARON_GROUP_HANDLER(GroupRoleArgs)
VELKARON_GROUP_HANDLER(GroupPostAgainArgs)
VELKARON_GROUP_HANDLER(GroupMovedSeenArgs)
VELKARON_GROUP_HANDLER(GroupConfirmMoveArgs)
VELKARON_GROUP_HANDLER(GroupLeavingArgs)
VELKARON_GROUP_HANDLER(GroupRejoinArgs)
#undef VELKARON_GROUP_HANDLER

}  // namespace velkarond::control::typed
