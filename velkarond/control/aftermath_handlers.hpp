#pragma once
// The handlers of the requests of a finished recovery's aftermath:
// the lost devices, keeping a lost device's work and the kept changes seen: recover-lost-at, keep-work and recover-kept-seen.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_AFTERMATH_HANDLER(Args)                                   \
    template <>                                                            \
    struct Handler<velkaron_interface::table::Args> {                      \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_AFTERMATH_HANDLER(RecoverLostAtArgs)
VELKARON_AFTERMATH_HANDLER(KeepWorkArgs)
VELKARON_AFTERMATH_HANDLER(RecoverKeptSeenArgs)
#undef VELKARON_AFTERMATH_HANDLER

}  // namespace velkarond::control::typed
