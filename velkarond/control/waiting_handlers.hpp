#pragma once
// The handlers of the requests of a finished recovery's aftermath:
// undoing a kept change and giving up waiting for guardians: recover-undo and recover-stop-waiting.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_WAITING_HANDLER(Args)                                     \
    template <>                                                            \
    struct Handler<velkaron_interface::table::Args> {                      \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_WAITING_HANDLER(RecoverUndoArgs)
VELKARON_WAITING_HANDLER(RecoverStopWaitingArgs)
#undef VELKARON_WAITING_HANDLER

}  // namespace velkarond::control::typed
