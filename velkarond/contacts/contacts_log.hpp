#pragma once
// The logger of the contacts module.

#include "velkarond/hub/logging.hpp"

namespace velkarond::contacts {
inline spdlog::logger& contacts_log() { return logger("velkarond::contacts"); }
}  // namespace velkarond::contacts
