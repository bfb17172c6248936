#pragma once
// link.json: the handshake counters of the link endpoint kept across
// restarts. The own initiation counter, and per own device (by its Ed25519
// device key) the highest initiation counter confirmed from it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/log.hpp"
#include "link/endpoint.hpp"

namespace velkarond::daemon {

using Key32 = std::array<std::uint8_t, 32>;

struct LinkState {
    std::uint64_t last_counter = 0;
    std::map<Key32, std::uint64_t> confirmed;  // device key -> counter

    friend bool operator==(const LinkState&, const LinkState&) = default;
};

// {"last_counter":N,"confirmed":{"<64 hex digits>":N,...}} with no space.
std::string encode_link_state(const LinkState& state);

// Both keys required, each once; other keys ignored; every counter a JSON
// integer in 0..2^64-1. A member of `confirmed` whose name is not 64 hex
// digits is skipped alone; of two names for one key the later counts.
std::optional<LinkState> parse_link_state(std::string_view text);

// One own device: its device key and the static X25519 key of its link
// key, by which the endpoint knows it.
struct OwnLink {
    Key32 device{};
    Key32 link{};
};

// The non-root keys in effect that have a link key, in ascending order.
std::vector<OwnLink> own_links(const velkaron_identity::log::IdentityState& state);

// What to save: the endpoint's last counter and the confirmed counters of
// the own devices given.
LinkState gather(const velkaron_link::endpoint::Endpoint& endpoint,
                 const std::vector<OwnLink>& own);

// Feeds a saved state into an endpoint: the last counter raised past what it
// may have sent since (by 1024, saturating), and each confirmed counter of a
// device that the own identity still links to its key.
void restore(const velkaron_link::endpoint::Endpoint& endpoint, const LinkState& state,
             const std::vector<OwnLink>& own);

}  // namespace velkarond::daemon
