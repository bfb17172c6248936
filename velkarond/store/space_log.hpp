#pragma once
// Log lines about one held space: the core's logger, and the space's short
// id (its first 4 bytes as 8 lower-case hex digits) that begins each line.

#include <span>
#include <string>

#include "encoding/text.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

inline spdlog::logger& core_log() { return logger("velkarond::core"); }

inline std::string short_id(const Id& id) {
    return velkaron_encoding::text::hex(std::span(id).first(4));
}

}  // namespace velkarond::core
