#pragma once
// The daemon's release, as its start line and its link agent text show it.

namespace velkarond {

inline constexpr const char* version = "0.1.31";

}  // namespace velkarond
