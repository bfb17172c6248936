#pragma once
// What `host` warns of, from the endpoints given alone: an address of this
// device on another port, a private address that is not this device's,
// names that no device looks up, and addresses that stay on this network.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "space/grant.hpp"

namespace velkarond::host {

// `mine[i]` tells whether endpoint i names this device; `port` is the
// listening port.
std::vector<std::string> warnings(std::span<const velkaron_space::grant::Endpoint> endpoints,
                                  std::span<const bool> mine, std::uint16_t port);

}  // namespace velkarond::host
