#pragma once
// Discovery's multicast DNS side over the contact library's announcer and
// browser, with its tag checks.

#include <memory>

#include "platform/runtime.hpp"
#include "velkarond/peers/discovery.hpp"

namespace velkarond::daemon {

// Announces and browses on the runtime; each socket is opened in the
// network namespace of the thread that calls `announce` or `browse`.
std::shared_ptr<Lan> mdns_lan(velkaron_platform::runtime::Handle runtime);

}  // namespace velkarond::daemon
