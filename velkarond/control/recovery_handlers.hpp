#pragma once
// The handlers of the requests that begin, extend, show, finish and cancel
// a recovery on a device without an identity: recover, recover-start,
// recover-invite, recover-finish and recover-cancel.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_RECOVERY_HANDLER(Args)                                    \
    template <>                                                            \
    struct Handler<velkaron_interface::table::Args> {                      \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_RECOVERY_HANDLER(RecoverStartArgs)
VELKARON_RECOVERY_HANDLER(RecoverInviteArgs)
VELKARON_RECOVERY_HANDLER(RecoverCancelArgs)
VELKARON_RECOVERY_HANDLER(RecoverArgs)
VELKARON_RECOVERY_HANDLER(RecoverFinishArgs)
#undef VELKARON_RECOVERY_HANDLER

}  // namespace velkarond::control::typed
