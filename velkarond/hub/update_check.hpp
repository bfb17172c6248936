#pragma once
// The main instance's daily look for a newer signed release: it only logs
// what it finds, and never installs anything.

#include <chrono>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "platform/runtime.hpp"
#include "update/check.hpp"

namespace velkarond::daemon {

struct UpdateTask {
    std::chrono::milliseconds period{std::chrono::hours(24)};
    // The context of each check; tests name their own release key.
    velkaron_update::check::MakeCtx context = velkaron_update::check::system_ctx;
};

// Checks at once, then once a period after each check ends, each time
// reading `settings` (the daemon's config.toml) anew on the blocking pool.
// A newer release is logged at info, a failure at debug; it ends with the
// runtime.
asio::awaitable<void> update_checks(velkaron_platform::runtime::Handle runtime, std::filesystem::path settings,
                                    UpdateTask task);

}  // namespace velkarond::daemon
