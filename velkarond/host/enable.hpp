#pragma once
// Making this device its person's host at the addresses given, and no
// longer: the account entry, the settings, the restore allowance and the
// own mailbox's tokens, and the sheet's rows with the warnings.

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/network.hpp"
#include "velkarond/host/own.hpp"

namespace velkarond::host {

// The address texts of the `host` request, each host, colon and port.
asio::awaitable<std::expected<velkaron_interface::table::HostReply, Error>> enable(daemon::Daemon& hub,
                                                                                   std::vector<std::string> texts);
asio::awaitable<std::expected<velkaron_interface::table::HostReply, Error>> enable_at(daemon::Daemon& hub,
                                                                                      std::vector<Endpoint> endpoints);
asio::awaitable<std::expected<velkaron_interface::table::HostsReply, Error>> disable(daemon::Daemon& hub);

// " is not an address; it looks like 192.168.1.20:7171" after the text.
Error not_an_address(const std::string& text);

}  // namespace velkarond::host
