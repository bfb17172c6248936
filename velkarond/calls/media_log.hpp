/*
 * Gives the call code its one shared, named logger.
 */
#pragma once

#include <spdlog/logger.h>

#include "velkarond/hub/logging.hpp"

namespace velkarond::calls {
inline spdlog::logger& media_log() { return logger("velkarond::calls"); }
}  // namespace velkarond::calls
