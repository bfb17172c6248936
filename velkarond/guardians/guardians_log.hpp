#pragma once
// The logger of the guardians module.

#include "velkarond/hub/logging.hpp"

namespace velkarond::guardians {
inline spdlog::logger& log() { return logger("velkarond::guardians"); }
}  // namespace velkarond::guardians
