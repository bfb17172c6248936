#pragma once
// The public addresses at which this device names itself as its person's
// host: named only after the router gave a port and the address held still,
// kept in outside.json and in the account space, dropped when peers in touch
// see the device come from elsewhere on the same network.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "space/grant.hpp"
#include "velkarond/environment/state.hpp"
#include "velkarond/hub/env.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::outside {

inline constexpr std::uint64_t day = 86'400;
inline constexpr std::uint64_t month = 2'592'000;
inline constexpr std::size_t kept_at_most = 3;

// Whether an address is public (the address form is the peers' own).
bool is_outside(const asio::ip::address& address);
bool is_outside(const SocketAddr& address);

struct Step {
    Outside state;
    bool changed = false;
};
// The pure step of the pass.
Step next(Outside state, bool asking, const std::optional<SocketAddr>& seen, std::uint64_t now,
          std::uint64_t hold);
std::uint64_t hold(const Env& env = Env::system());

// outside.json's text, and its reading (none: treated as empty).
std::string to_json(const Outside& state);
std::optional<Outside> from_json(std::string_view text);

void load(daemon::Daemon& hub);
void save(daemon::Daemon& hub, const Outside& state);

// One peer's view of this device: who, and where it sees this device.
struct Sighting {
    core::Id identity{};
    SocketAddr seen;
};
// Whether the entry no longer reaches this device.
bool shown_dead(const Named& entry, const std::optional<std::string>& network,
                const std::optional<SocketAddr>& outside_address, const std::vector<Sighting>& sightings);
// The grant's endpoints are already these and it does not name service 6.
bool is_self_named(const std::optional<velkaron_space::grant::Grant>& grant,
                   const std::vector<velkaron_space::grant::Endpoint>& endpoints);

std::vector<velkaron_space::grant::Endpoint> endpoints(const std::vector<Named>& named);
std::optional<std::vector<core::SpaceOp>> flag_ops(daemon::Daemon& hub, bool flag);

asio::awaitable<void> tick(std::shared_ptr<daemon::Daemon> hub);
// Starts a pass as a task of its own.
void start_tick(daemon::Daemon& hub);
bool due(daemon::Daemon& hub);
std::vector<Named> named(daemon::Daemon& hub);
bool serving(daemon::Daemon& hub);
void forget(daemon::Daemon& hub);

}  // namespace velkarond::outside
