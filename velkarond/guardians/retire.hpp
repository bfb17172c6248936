#pragma once
// Retiring recovery relationships that served their end: the helper
// carried a recovery this person said never to confirm, or another
// recovery of the person took effect. The persona marks the helper's
// contact refused, so nothing of the persona reaches that helper again.

#include <memory>

#include "space/account.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

// Spawns one retiring task per moot relationship on its persona's runtime
// and returns without waiting for them.
void retire_moot(daemon::Daemon& hub);
// Inside the persona: the helper's contact refused and no longer trusted;
// the outcome is logged.
void retire(daemon::Daemon& hub, const velkaron_space::account::ContactRecord& helper);

}  // namespace velkarond::guardians
