#pragma once
// Address records and found records as the reaching side writes and reads
// them: {1: carrier, 2: IP bytes, 3: port} and {1: link key, 2: observed
// address, 4: reported addresses}.

#include <optional>
#include <vector>

#include "encoding/value.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"

namespace velkarond::rendezvous {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// The most addresses a list yields.
inline constexpr std::size_t address_limit = 8;

Record address_record(const SocketAddr& addr);
std::optional<SocketAddr> read_address(const Value& value);
// The addresses among the first 8 elements of a list; none for a value that
// is not a list.
std::vector<SocketAddr> read_addresses(const Value* value);

struct Found {
    daemon::Key32 key{};
    std::optional<SocketAddr> observed;
    std::vector<SocketAddr> listed;
    // The listed addresses, then the observed one when not among them.
    std::vector<SocketAddr> addresses() const;
};
std::optional<Found> read_found(const Value& value);

}  // namespace velkarond::rendezvous
