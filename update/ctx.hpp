#pragma once
// The deployment's door to the outside world apart from files: one context
// with a replaceable command runner and prompt, through which it talks to the
// per-user service manager ("systemctl --user"), probes program versions and
// waits for the service to become healthy.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/error.hpp"
#include "update/http_limits.hpp"
#include "update/paths.hpp"
#include "update/prompt.hpp"
#include "update/runner.hpp"

namespace velkaron_update::system {

using Seconds = std::chrono::duration<std::uint64_t>;

inline constexpr std::string_view service_name = "velkaron.service";
inline constexpr std::chrono::seconds systemctl_limit{60};
inline constexpr std::chrono::seconds version_limit{30};
inline constexpr Seconds default_health_timeout{20};

// The whole seconds of VELKARON_HEALTH_TIMEOUT (decimal digits, an optional
// leading "+"); 20 s when it is unset (null) or not such a number that fits in
// 64 bits.
Seconds health_timeout_from(const char* value);
Seconds health_timeout_from_env();
// True exactly when VELKARON_ALLOW_DOWNGRADE is "1".
bool allow_downgrade_from(const char* value);
bool allow_downgrade_from_env();

struct Ctx {
    paths::Paths paths;
    // The target triple this program was built for; picks the release artifact.
    std::string target;
    Seconds health_timeout = default_health_timeout;
    // The pause between two readings of the health wait.
    std::chrono::milliseconds health_poll{1000};
    // How long the service must stay up with one main process and no restart
    // to count as healthy; never longer than health_timeout.
    std::chrono::milliseconds settle_time{5000};
    std::unique_ptr<Runner> runner;
    std::unique_ptr<Prompt> prompt;
    // The key release manifests must be signed with.
    std::optional<std::array<std::uint8_t, 32>> release_key;
    bool allow_downgrade = false;
    // The release source of the stable channel.
    std::string stable_source;
    // Time limits of every download from a release source.
    http::Limits http;

    // "systemctl --user" with `args`, limited to 60 s.
    error::Result<Output> systemctl(const std::vector<std::string>& args) const;
    // The same, failing with the tool's own complaint when it did not succeed.
    error::Result<void> systemctl_ok(const std::vector<std::string>& args) const;
    // The service's state as "systemctl --user is-active" prints it, or
    // "unknown".
    std::string service_state() const;
    // Whether the per-user service manager answers.
    bool have_user_systemd() const;
    // The version the program prints as the first line "velkaron <version>"
    // when run with the argument "version", limited to 30 s.
    error::Result<std::string> binary_version(const std::filesystem::path& program) const;
    // Waits up to health_timeout for the service to stay up for settle_time;
    // an error carries the state read at the end.
    std::expected<void, std::string> wait_service_healthy() const;
};

// Whether some folder of PATH holds a regular file named `name`.
bool on_path(const std::filesystem::path& name);
// Whether `dir` is one of PATH's entries, compared component by component.
bool dir_on_path(const std::filesystem::path& dir);

}  // namespace velkaron_update::system
