#pragma once
// What each of this person's devices does with the person's hosts, one pass
// at a time: reach each host device, present this device's addresses, take
// in what waits there, name the host in the person's reach records; before
// that end hostings by people no longer trusted, after it take gone hosts
// out of the reach records.

#include <set>

#include <asio/awaitable.hpp>

#include "velkarond/host/hosting_records.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::hosting {

asio::awaitable<void> keep_as_hosted(std::shared_ptr<daemon::Daemon> hub);
asio::awaitable<void> reach_host(daemon::Daemon& hub, const MyHost& host, std::uint64_t generation);

// Names the host in every relationship that should reach this person
// through it; a failure is a refused or failed token registration.
asio::awaitable<std::expected<void, Error>> name(daemon::Daemon& hub, const MyHost& host, daemon::SessionRef session);
asio::awaitable<void> take_out(daemon::Daemon& hub, std::vector<MyHost> hosts);
std::set<Id32> ever_offered(daemon::Daemon& hub);
void end_untrusted(daemon::Daemon& hub);

}  // namespace velkarond::hosting
