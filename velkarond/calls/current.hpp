#pragma once
// The call state the control client sees: the current call and the last
// ended one.

#include "interface/table/calls.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

velkaron_interface::table::CallReply current(daemon::Daemon& hub);

}  // namespace velkarond::calls
