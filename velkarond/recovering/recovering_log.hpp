#pragma once
// The logger of the recovery module.

#include "velkarond/hub/logging.hpp"

namespace velkarond::recovering {
inline spdlog::logger& log() { return logger("velkarond::recovering"); }
}  // namespace velkarond::recovering
