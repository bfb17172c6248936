#pragma once
// Which log events pass: a default level and per-module levels, from a text
// such as "info" or "warn,velkarond::peers=debug".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace velkarond {

class LogFilter {
  public:
    // Directives separated by commas: a level ("trace", "debug", "info",
    // "warn", "error", "off", any case, or 0 (off) to 5 (trace)), a module
    // path with "=level", or a bare module path (everything of it). Blank
    // and unreadable directives are skipped. With no level for a module,
    // its events are off.
    static LogFilter parse(std::string_view text);

    // The level of the longest module directive that is the module itself
    // or one of its parents ("velkarond" covers "velkarond::peers"), else
    // the default level.
    spdlog::level::level_enum level_for(std::string_view module) const;

  private:
    std::optional<spdlog::level::level_enum> default_;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> modules_;
};

}  // namespace velkarond
