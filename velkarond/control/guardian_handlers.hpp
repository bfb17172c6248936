#pragma once
// The handlers of the guardian requests of one's own identity (guardians,
// guardians-set, guardians-object, guardians-ask) and of a guardian's
// guarding, guarding-accept, guarding-never, guarding-caution,
// guarding-endorse and guarding-confirm.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_GUARDIAN_HANDLER(Args)                                    \
    template <>                                                            \
    struct Handler<velkaron_interface::table::Args> {                      \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_GUARDIAN_HANDLER(GuardiansArgs)
VELKARON_GUARDIAN_HANDLER(GuardiansSetArgs)
VELKARON_GUARDIAN_HANDLER(GuardiansObjectArgs)
VELKARON_GUARDIAN_HANDLER(GuardiansAskArgs)
VELKARON_GUARDIAN_HANDLER(GuardingArgs)
VELKARON_GUARDIAN_HANDLER(GuardingAcceptArgs)
VELKARON_GUARDIAN_HANDLER(GuardingNeverArgs)
VELKARON_GUARDIAN_HANDLER(GuardingCautionArgs)
VELKARON_GUARDIAN_HANDLER(GuardingInviteArgs)
VELKARON_GUARDIAN_HANDLER(GuardingConfirmChangeArgs)
VELKARON_GUARDIAN_HANDLER(GuardingEndorseArgs)
VELKARON_GUARDIAN_HANDLER(GuardingConfirmArgs)
#undef VELKARON_GUARDIAN_HANDLER

}  // namespace velkarond::control::typed
