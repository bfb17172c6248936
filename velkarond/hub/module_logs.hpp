#pragma once
// The loggers of the modules spread over several sources, each defined once
// here, so that sources compiled together in one batch share it.

#include <spdlog/logger.h>

#include "velkarond/hub/logging.hpp"

namespace velkarond::bluetooth {
inline spdlog::logger& log() { return logger("velkarond::bluetooth"); }
}
namespace velkarond::cleanup {
inline spdlog::logger& log() { return logger("velkarond::cleanup"); }
}
namespace velkarond::copies {
inline spdlog::logger& log() { return logger("velkarond::copies"); }
}
namespace velkarond::daemon {
inline spdlog::logger& log() { return logger("velkarond::daemon"); }
}
namespace velkarond::exchange {
inline spdlog::logger& log() { return logger("velkarond::exchange"); }
}
namespace velkarond::fetch {
inline spdlog::logger& log() { return logger("velkarond::fetch"); }
}
namespace velkarond::helper {
inline spdlog::logger& log() { return logger("velkarond::helper"); }
}
namespace velkarond::known {
inline spdlog::logger& log() { return logger("velkarond::known"); }
}
namespace velkarond::net {
inline spdlog::logger& log() { return logger("velkarond::net"); }
}
namespace velkarond::pair {
inline spdlog::logger& log() { return logger("velkarond::pair"); }
}
namespace velkarond::rendezvous {
inline spdlog::logger& log() { return logger("velkarond::rendezvous"); }
}
