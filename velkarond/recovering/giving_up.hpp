#pragma once
// The person's word after a finished recovery: giving up waiting for
// guardians who have not heard of this device, and undoing a change the
// lost devices confirmed before the recovery and this device kept.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::recovering {

struct Waiting {
    std::vector<std::string> not_heard;
    std::vector<std::string> stopped;
};
// Exactly one of `all` and `who`: the guardians given up leave the
// hand-over; when nobody is left the helper goes. Fails, writing nothing
// more, when the record could not be written.
asio::awaitable<std::expected<Waiting, Error>> stop_waiting(
    std::shared_ptr<daemon::Daemon> hub, bool all, std::optional<velkaron_interface::Ref> who);

struct Undone {
    Key32 group{};
    std::vector<velkaron_interface::table::KeptChange> kept_changes;
};
// Hands the group the kept change moved to on to a new successor that
// undoes it, offers it to the people the change concerned and records the
// undo with the offers that failed. Once per change: a repeat answers the
// recorded group.
asio::awaitable<std::expected<Undone, Error>> undo_kept(std::shared_ptr<daemon::Daemon> hub,
                                                        std::vector<std::uint8_t> to);

}  // namespace velkarond::recovering
