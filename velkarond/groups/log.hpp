/*
 * Hands the groups code its logger, under the name velkarond::groups.
 */
#pragma once

#include <spdlog/logger.h>

#include "velkarond/hub/logging.hpp"

namespace velkarond::groups {
inline spdlog::logger& log() { return logger("velkarond::groups"); }
}  // namespace velkarond::groups
