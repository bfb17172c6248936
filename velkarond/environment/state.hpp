#pragma once
// What the hub keeps of the network environment: the surroundings the
// passes read (environment variables and clocks, which tests replace), the
// port-mapping keeper's record and the outside addresses, each behind its
// own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/path.hpp"
#include "platform/semaphore.hpp"
#include "velkarond/hub/env.hpp"

namespace velkarond::portmap {

using SocketAddr = velkaron_link::carrier::SocketAddr;

enum class Protocol : std::uint8_t { Pcp, NatPmp, Upnp };
// "PCP", "NAT-PMP" or "UPnP".
const char* protocol_name(Protocol p);

// A port the router forwards to this device.
struct Mapping {
    SocketAddr external;
    std::uint32_t lifetime = 0;
    std::uint16_t internal_port = 0;
    Protocol protocol = Protocol::Pcp;
    friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The keeper's record; a mapping is held exactly while `since` is set.
struct MappingState {
    std::optional<std::string> failure;
    Mapping mapping;
    std::optional<std::chrono::steady_clock::time_point> since;
    bool running = false;
};

}  // namespace velkarond::portmap

namespace velkarond::outside {

using SocketAddr = velkaron_link::carrier::SocketAddr;

struct Named {
    SocketAddr addr;
    std::uint64_t own_at = 0;
    std::optional<std::string> network;
    friend bool operator==(const Named&, const Named&) = default;
};

struct Pending {
    SocketAddr addr;
    std::uint64_t first_seen = 0;
    friend bool operator==(const Pending&, const Pending&) = default;
};

struct Outside {
    std::vector<Named> named;  // newest first, at most 3
    std::uint64_t last_new = 0;
    std::optional<Pending> pending;  // never saved
    friend bool operator==(const Outside&, const Outside&) = default;
};

}  // namespace velkarond::outside

namespace velkarond::environment {

using Clock = std::chrono::steady_clock;

// What the environment passes read of the world, so that tests can give
// their own variables and clocks.
struct Surroundings {
    Env env = Env::system();
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Unix seconds; 0 before 1970.
    std::function<std::uint64_t()> unix_now;
    // The keeper's waits (not the exchanges with the router).
    std::function<asio::awaitable<void>(Clock::duration)> sleep;

    Surroundings();
};

struct Held {
    Surroundings surroundings;
    std::mutex mapping_mutex;
    portmap::MappingState mapping;
    std::mutex outside_mutex;
    outside::Outside outside;
    // One outside pass at a time: two passes on copies of one state would
    // each store their own and the later would undo the earlier.
    velkaron_platform::semaphore::Semaphore outside_pass{1};
};

}  // namespace velkarond::environment
