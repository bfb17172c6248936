#pragma once
// The start of a daemon run: the data-directory lock, the settings with
// this start's overrides, then the hub until it stops.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/runtime.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond {

// What the command line (or an extra instance's start) overrides for one run.
struct StartOverrides {
    std::optional<std::string> listen;
    std::optional<std::filesystem::path> mount;
    std::optional<std::string> name;
    std::optional<std::uint16_t> mdns_port;
    bool no_mount = false;
    bool no_discovery = false;
    bool tcp_only = false;
};

// Applies the overrides in their order onto the loaded settings; true when
// one changed a stored value. The no-mount flag is left for after the save.
bool apply_overrides(config::Config& config, const StartOverrides& overrides);

// Whether config.toml must be written at this start: its text cannot be
// read or holds no [daemon] table (a missing file among them). A file that
// does not load is left for the load to report.
bool needs_saving(const std::filesystem::path& config_file);

// Lock, settings, hub start-up and run; success when the service stopped
// in order, else the first failure.
asio::awaitable<std::expected<void, Error>> running(paths::Paths paths, StartOverrides overrides);

// Starts `running` as a task on the runtime.
velkaron_platform::runtime::Task<std::expected<void, Error>> run(
    velkaron_platform::runtime::Handle runtime, paths::Paths paths, StartOverrides overrides);

}  // namespace velkarond
