#pragma once
// Carrying identity entries between a guardian's device, its personas, the
// recovery helpers of the people it guards and the people themselves:
// carried nodes in a relationship space (each entry once per writer), a
// guardian's decision signed by the persona and passed on, and entries
// handed straight to a person's devices in session.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "identity/entry.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon
namespace velkarond::helper {
class Helper;
}  // namespace velkarond::helper

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Operation fields in one write of `carry`, at most (a larger one alone).
inline constexpr std::size_t CARRY_BATCH = 32'768;
// Sending to one session in `deliver`, at most.
inline constexpr std::chrono::seconds DELIVER_LIMIT{10};

// Writes the entries not carried yet by the hub's identity into the
// relationship space as carried nodes about the person; the number
// written. A space not held, or held light, takes nothing. Runs on the
// hub's own runtime (inside an instance, through `Helper::on`).
std::expected<std::size_t, Error> carry(daemon::Daemon& hub, const Key32& space, const Key32& person,
                                        std::span<const Bytes> entries);

// A guardian's decision: the persona appends the op to its own log, the
// main instance takes the entries in, the helpers whose recovery it is
// receive them by carrying and the person's devices directly; then the
// sightings and the retiring. Errors are the control request's.
asio::awaitable<std::expected<void, Error>> act(Key32 decision, std::shared_ptr<daemon::Daemon> main, Guarded g,
                                                velkaron_identity::entry::IdentityOp op);

// Carries this device's own log into the persona's relationship space with
// a helper; failures are logged, not returned.
asio::awaitable<void> carry_own_log(std::shared_ptr<daemon::Daemon> main, std::shared_ptr<helper::Helper> persona,
                                    Key32 space);

// Sends the entries under the person's identity log label to each of the
// hub's sessions with the person's devices, then with this person's own
// other devices, each within DELIVER_LIMIT; failures are logged.
asio::awaitable<void> deliver(std::shared_ptr<daemon::Daemon> hub, Key32 person, std::vector<Bytes> entries);

}  // namespace velkarond::guardians
