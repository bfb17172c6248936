#pragma once
// Offering to host a contact, accepting a contact's offer, ending hostings
// both ways and listing them: what requests 188 to 191 call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "interface/reference.hpp"
#include "interface/table/network.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::hosting {

// The largest relay_mb a quota can say in bytes a day.
inline constexpr std::uint64_t relay_mb_most = 1'152'921'504'606;

std::expected<velkaron_interface::table::HostOfferReply, Error> offer(daemon::Daemon& hub,
                                                                      const velkaron_interface::Ref& who,
                                                                      const std::vector<std::string>& devices,
                                                                      std::optional<std::uint64_t> envelopes,
                                                                      std::optional<std::uint64_t> relay_mb);
std::expected<std::string, Error> accept(daemon::Daemon& hub, const velkaron_interface::Ref& who);
std::expected<bool, Error> end(daemon::Daemon& hub, const velkaron_interface::Ref& who);
velkaron_interface::table::HostingReply list(daemon::Daemon& hub);

}  // namespace velkarond::hosting
