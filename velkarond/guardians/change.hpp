#pragma once
// A guardian's confirming of a change of a guarded person's guardians, and
// the recovery invitation a guardian's persona makes for a person who lost
// every device.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

asio::awaitable<std::expected<velkaron_interface::table::GuardingReply, Error>> confirm_change(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who, std::optional<std::string> fingerprint,
    bool understood);
asio::awaitable<std::expected<velkaron_interface::table::GuardingInviteReply, Error>> invite(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who, std::optional<std::string> at);

}  // namespace velkarond::guardians
