#pragma once
// Handing one log entry to one device and waiting until it holds it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::net {

// How long one want attempt may wait for its answer.
inline constexpr std::chrono::seconds want_wait{10};

// One objects message with the entry, then up to 100 wants of its id,
// 100 ms apart, until the device answers with the object.
asio::awaitable<std::expected<void, Error>> deliver(daemon::SessionRef session, std::array<std::uint8_t, 32> label,
                                                    std::vector<std::uint8_t> entry, std::array<std::uint8_t, 32> id);

}  // namespace velkarond::net
