#pragma once
// The hostings between this person and their contacts as the relationship
// spaces hold them, read afresh at each call: the rows, the valid grants,
// what this device serves, this person's hosts, and which of this person's
// devices can host now, with the texts that show a device to the user.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "interface/reference.hpp"
#include "interface/table/network.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/net/requests_handlers.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::hosting {

using Id32 = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 16>;
using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_space::grant::Endpoint;
using velkaron_space::grant::Grant;
using velkaron_space::grant::Quota;

namespace service {
inline constexpr std::uint64_t mailbox = 3;
inline constexpr std::uint64_t rendezvous = 4;
inline constexpr std::uint64_t relay = 5;
}  // namespace service

// What a contact writes is read within these: the latest hostings of one
// relationship space, the serving grants of one hosting, the endpoints of
// one grant (a dial may take 5 s for each).
namespace bound {
inline constexpr std::size_t hostings = 64;
inline constexpr std::size_t grants = 16;
inline constexpr std::size_t endpoints = 8;
}  // namespace bound

struct Row {
    Id32 person{};
    Id32 space{};
    bool connects = false;
    velkaron_space::relationship::Hosting hosting;
};

struct Able {
    std::vector<Endpoint> endpoints;
    HybridPublicKey link;
    Id32 device{};
    bool mailbox = false;
};

bool has_service(const Grant& grant, std::uint64_t code);
// The 32-byte X25519 part of the grant's link key: the serving device.
Id32 device_of(const Grant& grant);
// The first 4 bytes as 8 lower-case hex digits.
std::string tag(std::span<const std::uint8_t, 32> id);

std::vector<Row> all(daemon::Daemon& hub);
// The rows of the hostings of one relationship space, within the bounds.
std::vector<Row> rows_of(const velkaron_space::space::Space& space, const Id32& person, const Id32& space_id,
                         bool connects);
std::vector<std::pair<NodeId, Grant>> grants(daemon::Daemon& hub, const Id32& host, const Id32& hosted,
                                             std::span<const std::pair<NodeId, std::vector<std::uint8_t>>> serving);
// The serving record of one grant of the row.
Serving serving_of(const Row& row, const NodeId& node, Grant grant);
// At most one a hosted person: the first live one, else the last seen.
std::vector<Serving> serving(daemon::Daemon& hub);
std::vector<MyHost> my_hosts(daemon::Daemon& hub);
std::vector<Able> can_host(daemon::Daemon& hub);

velkaron_interface::table::Hostable hostable(std::string name, std::span<const std::uint64_t> services,
                                             std::span<const Endpoint> endpoints);
std::string device_sees(std::span<const std::uint64_t> services);
std::vector<std::uint64_t> services(bool mailbox);
inline std::vector<std::uint64_t> services(const Able& able) { return services(able.mailbox); }
bool named_in_reach(const Grant& grant);
std::string device_name(daemon::Daemon& hub, const Id32& device);
std::string held(const velkaron_interface::Ref& r);
std::uint64_t now();

}  // namespace velkarond::hosting
