#pragma once
// Tending a recovered identity: keeping what the person kept before and
// what the lost devices wrote, letting go of guardians no longer named,
// the lost devices and the kept changes the person has not seen.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interface/table/guardians.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::recovering {

// Kept lost devices' work counts only this long after the finish.
inline constexpr std::uint64_t KEEP_WORK_WINDOW_MS = 604'800'000;

// After identity changes and ingests: synchronous, never fails, takes the
// core lock for each step only; call it with no lock held.
void tend_recovered(const std::shared_ptr<daemon::Daemon>& hub);

// The keeping steps of a tending for the record and its lost devices:
// leaves, earlier keeps and, within the week after the finish, each lost
// device's work up to `lost_at`; each written entry pushed on its own, and
// the successions followed when anything was pushed.
void keep_recovered(const std::shared_ptr<daemon::Daemon>& hub, const Recovered& record,
                    std::span<const Key32> lost);

// The record's `forgotten` texts that are 32-byte keys in hex, in order.
std::vector<Key32> lost_keys(const Recovered& record);

// True when it dropped guardians from the hand-over.
bool let_go_removed(daemon::Daemon& hub);

// Sets or clears `lost_at`, tends, and gives the lost devices; fails when
// there is no record or it cannot be written.
std::expected<std::vector<velkaron_interface::table::LostDevice>, Error> set_lost_at(
    const std::shared_ptr<daemon::Daemon>& hub, std::optional<std::uint64_t> at);

std::vector<velkaron_interface::table::LostDevice> lost_of(daemon::Daemon& hub, const Recovered& record);

// The link keys, in the list's order, of the (device key, link key) pairs
// whose device key in lower-case hex is one of `forgotten`.
std::vector<Key32> forgotten_links(std::span<const std::pair<Key32, Key32>> pairs,
                                   std::span<const std::string> forgotten);

// The group a kept change moved to, when the bytes name one.
std::expected<Key32, Error> kept_change(daemon::Daemon& hub, const Recovered& record,
                                        std::span<const std::uint8_t> group);

// The kept changes the person has not yet marked as seen.
std::vector<velkaron_interface::table::KeptChange> kept_of(daemon::Daemon& hub, const Recovered& record);

// Marks the named kept changes seen; the ones still not seen. Nothing is
// saved when one of them is not a kept change or the record cannot be written.
std::expected<std::vector<velkaron_interface::table::KeptChange>, Error> kept_seen(
    daemon::Daemon& hub, std::span<const std::vector<std::uint8_t>> groups);

// What a lost device left unwitnessed, and how many items a point kept.
struct WorkKept {
    std::vector<velkaron_interface::table::SetAside> set_aside;
    std::uint64_t kept = 0;
};
// The device named or given by the start of its key; with a point ("all"
// or a time in milliseconds) its work up to it is kept.
std::expected<WorkKept, Error> keep_work(daemon::Daemon& hub, std::string_view name,
                                         const std::optional<std::string>& up_to);

}  // namespace velkarond::recovering
