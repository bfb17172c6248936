/*
 * Gives the mailbox code one shared way to its named logger.
 */
#pragma once

#include <spdlog/logger.h>

#include "velkarond/hub/logging.hpp"

namespace velkarond::mailbox {
inline spdlog::logger& log() { return logger("velkarond::mailbox"); }
}  // namespace velkarond::mailbox
