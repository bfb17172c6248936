#pragma once
// The daemon program: the command line, the one-shot modes and the service
// run, with the exit status.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "velkarond/hub/error.hpp"
#include "velkarond/hub/options.hpp"
#include "velkarond/hub/running.hpp"

namespace velkarond {

// Writes the bytes to standard output under its lock and flushes; adds
// nothing.
std::expected<void, std::error_code> write_out(std::span<const std::uint8_t> bytes);

// The overrides of a run started from the command line: mounting is off for
// every such run.
StartOverrides this_run(const Options& options);

// The whole program after the allocator's set-up; gives the exit status.
// An error is printed as "Error: <error>" on the standard error stream.
int program_main(std::span<const std::string_view> args);

}  // namespace velkarond
