#pragma once
// Giving back what is held: a guarded person's recovery helpers get this
// device's relationship space with the person and a held copy of one of
// their spaces, through the persona; and burning the personas a person's
// newer guardian policy no longer names.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "velkarond/guardians/guarded.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon
namespace velkarond::helper {
class Helper;
}  // namespace velkarond::helper

namespace velkarond::guardians {

// What was given, for the process only: per (the persona's relationship
// space with a helper, the space given), the count of objects last given.
extern std::mutex GIVEN_MUTEX;
extern std::map<std::pair<Key32, Key32>, std::uint64_t> GIVEN;

// Spaces given a person in one pass, at most.
inline constexpr std::size_t MAX_GIVEN = 2;

// Never fails: a failure is logged and the next pass gives again.
asio::awaitable<void> give_held(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<helper::Helper> persona,
                                Guarded g);
// Burns each spent persona; failures are logged.
asio::awaitable<void> burn_spent(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::guardians
