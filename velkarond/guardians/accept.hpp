#pragma once
// Accepting to be a contact's guardian: a persona made for them (or the
// one made before), recorded in the account and the relationship space,
// and started.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

asio::awaitable<std::expected<velkaron_interface::table::GuardingAcceptReply, Error>> accept_role(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who);

}  // namespace velkarond::guardians
