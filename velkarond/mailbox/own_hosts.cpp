/*
 * Reads the link keys of this person's hosts from the core and turns reach entries into socket
 * addresses to try. Addresses keep the order of the lists, each paired with a copy of its entry so
 * that the token stays at hand.
 */
#include "velkarond/mailbox/own_hosts.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

std::vector<Id32> all_hosts(daemon::Daemon& hub) {
    std::vector<Id32> out;
    auto core = hub.core();
    for (const auto& host : core->mailboxes()) out.push_back(host.grant.key.x25519());
    return out;
}

std::vector<std::pair<velkaron_space::relationship::Reach, SocketAddr>> addresses(
    const std::vector<velkaron_space::relationship::Reach>& entries) {
    std::vector<std::pair<velkaron_space::relationship::Reach, SocketAddr>> out;
    for (std::size_t r = 0; r < std::min<std::size_t>(entries.size(), 4); ++r) {
        const auto& endpoints = entries[r].endpoints;
        for (std::size_t e = 0; e < std::min<std::size_t>(endpoints.size(), 4); ++e) {
            // An endpoint without an address still uses up one of the four places.
            const auto addr = velkaron_space::grant::Endpoint::from_record(endpoints[e]).socket_addr();
            if (addr) out.emplace_back(entries[r], socket_addr_of(*addr));
        }
    }
    return out;
}

}  // namespace velkarond::mailbox
