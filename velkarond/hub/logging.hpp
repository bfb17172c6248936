#pragma once
// The process-wide logger: one named logger per module, all writing to one
// destination (the standard error stream or the log file) through one filter.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "velkarond/hub/env.hpp"
#include "velkarond/hub/log_filter.hpp"

namespace velkarond {

// The logger of a module, named by its path ("velkarond::paths"); made on
// first use and kept for the life of the process. Before init_logging it
// writes to the standard error stream at level info.
spdlog::logger& logger(std::string_view module);

// What init_logging installs, worked out from the environment.
struct LogSetup {
    enum class Destination { File, Stderr, Journal };
    Destination destination = Destination::Stderr;
    std::string filter;                          // the filter's text
    std::shared_ptr<spdlog::sinks::sink> sink;  // formatter set
};

// VELKARON_LOG, else SPDLOG_LEVEL (each when set and valid text, even when
// empty), else "info".
std::string filter_text(const Env& env);

// Chooses the filter, destination and line format. With VELKARON_LOG_FILE
// it creates the file's directories and opens the file; a file that cannot
// be opened sends the log to the standard error stream instead, whose
// format is the plainer journal one when JOURNAL_STREAM is set.
LogSetup plan_logging(const Env& env);

// Installs plan_logging's choice once per process; later calls change nothing.
void init_logging(const Env& env = Env::system());

}  // namespace velkarond
