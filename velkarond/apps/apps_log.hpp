#pragma once
// The application interface's logger.

#include <spdlog/logger.h>

#include "velkarond/hub/logging.hpp"

namespace velkarond::apps {
inline spdlog::logger& apps_log() { return logger("velkarond::apps"); }
}  // namespace velkarond::apps
