#pragma once
// This device as its own person's host: its grant to itself, the account
// ops that make it one or not, and the rows of the recovery sheet.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "interface/table/guardians.hpp"
#include "space/grant.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::host {

using velkaron_space::grant::Endpoint;
using velkaron_space::grant::Grant;

// This device's grant to itself as its person's host; none while it is not.
std::optional<Grant> own_grant(daemon::Daemon& hub);

// The account space's id and the ops that make this device a host at the
// endpoints (with its mailbox and as a restore point) or no host at all,
// removing grants it once signed for itself. Nothing is written.
std::expected<std::pair<core::Id, std::vector<core::SpaceOp>>, Error> own_nodes(
    daemon::Daemon& hub, bool hosting, const std::vector<Endpoint>& endpoints);

// The recovery sheet: every own device that is a restore point and still a
// key of the identity.
std::expected<std::vector<velkaron_interface::table::Host>, Error> hosts(daemon::Daemon& hub);

// The port of the link's UDP socket; 0 on TCP only.
std::uint16_t listening_port(const daemon::Daemon& hub);

}  // namespace velkarond::host
