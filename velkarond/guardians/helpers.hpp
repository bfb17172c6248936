#pragma once
// Recovery helper contacts: the contacts of an instance made with a
// person's recovery helper, the recover entry each carried for them, and
// the reconciling of one set label with every device of one person in
// session.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/account.hpp"
#include "space/space.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_space::account::ContactRecord;

// Carried nodes about the person looked at per helper, at most.
inline constexpr std::size_t MAX_CARRIED = 1024;
// Each reconciling of sync_label, at most.
inline constexpr std::chrono::seconds SYNC_LIMIT{10};

// Contacts marked for the person's recovery and not refused, by
// relationship space id.
std::vector<ContactRecord> helpers_of(daemon::Daemon& hub, const Key32& person);
std::vector<std::pair<ContactRecord, std::optional<Key32>>> helpers_with_recover(daemon::Daemon& hub,
                                                                                 const Key32& person);
// The first recover entry of the person that the helper carried into the
// space, among the helper's first MAX_CARRIED carried nodes about them.
std::optional<Key32> relationship_recover(const velkaron_space::space::Space& space, const Key32& helper,
                                          const Key32& person);
// Reconciles the label with each session of the person's devices open at
// the start, one after another, each within SYNC_LIMIT.
asio::awaitable<void> sync_label(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 label);

}  // namespace velkarond::guardians
