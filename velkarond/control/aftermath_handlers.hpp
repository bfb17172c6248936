#pragma once
// The handlers of the requests of a finished recovery's aftermath:
// the lost devices, keeping a lost device's work and the kept changes seen: recover-lost-at, keep-work and recover-kept-seen.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {}  // namespace velkarond::control::typed
