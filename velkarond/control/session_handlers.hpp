#pragma once
// The handlers of the status, setup, device and file-setting requests and
// of the debug tree: each checks the arguments it needs, calls one control
// operation and lets the frame encode (and page) the result.

#include "interface/table/requests.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

namespace table_ = velkaron_interface::table;

#define VELKARON_DETAIL_HANDLER(Args)                      \
    template <>                                            \
    struct Handler<table_::Args> {                         \
        static Answer answer(table_::Args args, const Hub& hub); \
    };
VELKARON_DETAIL_HANDLER(StatusArgs)
VELKARON_DETAIL_HANDLER(ReloadArgs)
VELKARON_DETAIL_HANDLER(SetupBeginArgs)
VELKARON_DETAIL_HANDLER(SetupFinishArgs)
VELKARON_DETAIL_HANDLER(DevicesArgs)
VELKARON_DETAIL_HANDLER(DeviceRenameArgs)
VELKARON_DETAIL_HANDLER(ConflictsArgs)
VELKARON_DETAIL_HANDLER(PinArgs)
VELKARON_DETAIL_HANDLER(UnpinArgs)
VELKARON_DETAIL_HANDLER(RetentionArgs)
VELKARON_DETAIL_HANDLER(DebugTreeArgs)
#undef VELKARON_DETAIL_HANDLER

}  // namespace velkarond::control::typed
