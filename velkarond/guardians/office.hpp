#pragma once
// New guardians take office: once per decision in effect, this person's
// admin or root device gives the identity a fresh key, marks the contacts
// that are guardians now, takes the account's held copy back from the
// others, asks each new guardian to keep it, and writes the applied
// setting that ends the work for that decision.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <vector>

#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;

// Runs without waiting and never fails; failures are logged and the next
// call starts again. A call while another runs returns at once.
void tend_person(daemon::Daemon& hub);
// The guardian marks in line with the new guardians and the held copies
// of the account taken back from the others.
std::expected<void, Error> mark_guardians(daemon::Daemon& hub, const std::set<Key32>& new_guardians,
                                          const Key32& account_id);
// Reconciles the account with the guardian's devices in session, as a task
// of the hub's runtime. One task a guardian at a time: a call while it runs
// makes it run once more when done.
void give_account(daemon::Daemon& hub, const Key32& guardian, const Key32& account_id);

}  // namespace velkarond::guardians
