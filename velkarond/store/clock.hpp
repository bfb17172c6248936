#pragma once
// The core's clock: unsigned milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace velkarond::core {

// 0 when the time is before the epoch.
inline std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace velkarond::core
