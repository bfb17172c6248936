#pragma once
// A guardian's two steps on a recovery of someone they guard: endorsing
// it, then, once enough guardians endorsed and the wait is over,
// confirming it with this guardian's sealed share.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

asio::awaitable<std::expected<velkaron_interface::table::GuardingReply, Error>> endorse(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who, std::string fingerprint, bool understood);
asio::awaitable<std::expected<velkaron_interface::table::GuardingReply, Error>> confirm(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who, std::string fingerprint, bool understood);

// The refusal of a confirm before the wait ends, none once it has: `end`
// the earliest time (none: never seen), `now` the clock, both in ms.
std::optional<Error> wait_refusal(std::optional<std::uint64_t> end, std::uint64_t now, bool objected);

}  // namespace velkarond::guardians
