#pragma once
// The handlers of the application requests: the questions programs put to
// the user, the approvals given, and the application spaces offered.

#include "interface/table/requests.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_DETAIL_APP_HANDLER(Args)                                  \
    template <>                                                            \
    struct Handler<velkaron_interface::table::Args> {                      \
        static Answer answer(velkaron_interface::table::Args args, const Hub& hub); \
    };
VELKARON_DETAIL_APP_HANDLER(AppQuestionsArgs)
VELKARON_DETAIL_APP_HANDLER(AppAnswerArgs)
VELKARON_DETAIL_APP_HANDLER(ApprovalsArgs)
VELKARON_DETAIL_APP_HANDLER(ApprovalRevokeArgs)
VELKARON_DETAIL_APP_HANDLER(AppOffersArgs)
VELKARON_DETAIL_APP_HANDLER(AppJoinArgs)
#undef VELKARON_DETAIL_APP_HANDLER

}  // namespace velkarond::control::typed
