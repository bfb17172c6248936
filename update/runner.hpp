#pragma once
// Child programs with a time limit, behind an interface so that the
// deployment can be driven without real children.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "update/error.hpp"

namespace velkaron_update::system {

// What a finished child program left.
struct Output {
    std::string stdout;  // its standard output, invalid UTF-8 replaced
    std::string stderr;  // its standard error, the same
    bool success = false;  // it exited with status 0

    bool operator==(const Output&) const = default;
};

class Runner {
  public:
    virtual ~Runner() = default;
    // Runs `program` (a path, or a name looked up on PATH) with `args` and
    // waits for it at most `limit`. Fails when it cannot be started or waited
    // for, and with the kind std::errc::timed_out when it did not finish in
    // time (it is killed then).
    virtual error::Result<Output> run(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) = 0;
};

// Real child processes: standard input from /dev/null, standard output and
// standard error through pipes that two threads drain, so that a child
// writing much output never blocks while it is waited for.
class SystemRunner final : public Runner {
  public:
    error::Result<Output> run(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) override;
};

}  // namespace velkaron_update::system
