#pragma once
// The names a group call's mesh is built from: participant ids, link keys and
// monotonic instants whose differences never go negative.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace velkarond::mesh {

// One device in a call: the first 8 bytes of the hash of its signing key.
using Id = std::array<std::uint8_t, 8>;
// The key by which the link layer knows the device at the other end.
using LinkKey = std::array<std::uint8_t, 32>;
using CallId = std::array<std::uint8_t, 16>;
using DeviceKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// How long ago `then` was seen from `now`; zero when `then` lies ahead.
inline Duration age(Instant now, Instant then) noexcept {
    return now > then ? now - then : Duration::zero();
}

// Counter arithmetic: how far `counter` lies ahead of `latest`, wrapping.
inline std::int32_t ahead(std::uint32_t counter, std::uint32_t latest) noexcept {
    return static_cast<std::int32_t>(counter - latest);
}

}  // namespace velkarond::mesh
