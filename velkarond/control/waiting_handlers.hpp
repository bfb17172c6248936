#pragma once
// The handlers of the requests of a finished recovery's aftermath:
// undoing a kept change and giving up waiting for guardians: recover-undo and recover-stop-waiting.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {}  // namespace velkarond::control::typed
