#pragma once
// What the mailbox asks of groups, which join the hub later: until then
// every group space held here counts as joined.

#include "velkarond/mailbox/envelope.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::groups {
inline bool not_joined(daemon::Daemon& /*hub*/, const velkarond::mailbox::Id32& /*space*/) { return false; }
}  // namespace velkarond::groups
