#pragma once
// What the outside pass asks of hosting and the mailbox: this device's
// grant to itself, and the own mailbox store's tokens.

#include "velkarond/host/own.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {
// Admits or dismisses the tokens of this device's own mailbox store
// (the mailbox's hub wiring).
void open(daemon::Daemon& hub);
void close(daemon::Daemon& hub);
}  // namespace velkarond::mailbox
