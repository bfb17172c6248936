#pragma once
// Tending a recovered identity: keeping what the person kept before and
// what the lost devices wrote, letting go of guardians no longer named,
// the lost devices and the kept changes the person has not seen.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "interface/table/guardians.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::recovering {

// After identity changes and ingests: synchronous, never fails, takes the
// core lock for each step only; call it with no lock held.
void tend_recovered(const std::shared_ptr<daemon::Daemon>& hub);

// True when it dropped guardians from the hand-over.
bool let_go_removed(daemon::Daemon& hub);

std::vector<velkaron_interface::table::LostDevice> lost_of(daemon::Daemon& hub, const Recovered& record);

// The link keys, in the list's order, of the (device key, link key) pairs
// whose device key in lower-case hex is one of `forgotten`.
std::vector<Key32> forgotten_links(std::span<const std::pair<Key32, Key32>> pairs,
                                   std::span<const std::string> forgotten);

// The kept changes the person has not yet marked as seen.
std::vector<velkaron_interface::table::KeptChange> kept_of(daemon::Daemon& hub, const Recovered& record);

// The 32 bytes when they name a change the lost devices confirmed before
// the recovery (by the group it moved to); undoing one checks it so.
std::expected<Key32, Error> kept_change(daemon::Daemon& hub, const Recovered& record,
                                        std::span<const std::uint8_t> to);

}  // namespace velkarond::recovering
