#pragma once
// The handlers of the inspection requests: turning it on and off, and the
// seven views, each paged by the frame's rules.

#include "interface/table/inspection.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

#define VELKARON_INSPECT_HANDLER(Args)                                  \
    template <>                                                         \
    struct Handler<velkaron_interface::table::Args> {                   \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_INSPECT_HANDLER(InspectOnArgs)
VELKARON_INSPECT_HANDLER(InspectOffArgs)
VELKARON_INSPECT_HANDLER(InspectArgs)
VELKARON_INSPECT_HANDLER(InspectIdentityArgs)
VELKARON_INSPECT_HANDLER(InspectSpaceArgs)
VELKARON_INSPECT_HANDLER(InspectEntriesArgs)
VELKARON_INSPECT_HANDLER(InspectEntryArgs)
VELKARON_INSPECT_HANDLER(InspectNodesArgs)
VELKARON_INSPECT_HANDLER(InspectNodeArgs)
#undef VELKARON_INSPECT_HANDLER

}  // namespace velkarond::control::typed
