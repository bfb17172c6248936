#pragma once
// The system context every release operation starts from, and the check
// the daemon makes once a day: is there a newer signed release for this
// program's target?

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/config.hpp"
#include "update/ctx.hpp"

namespace velkaron_update::check {

// The deployment's paths from the environment, this build's target, release
// key and stable source, the system's runner and terminal prompt.
error::Result<system::Ctx> system_ctx();

using Newer = std::optional<std::string>;
using MakeCtx = std::function<error::Result<system::Ctx>()>;

// The newer release's version text, none when the source has no newer one
// for the target. The source comes from `settings` (those the caller read).
error::Result<Newer> check_for_update(const system::Ctx& ctx, const config::UpdateConfig& settings);
// The same in the system context.
error::Result<Newer> check_for_update(const config::UpdateConfig& settings);

// One day's check: the [update] settings of `settings_file`, then, when
// auto_check is on, the check in the context `make_ctx` gives.
error::Result<Newer> daily_check(const std::filesystem::path& settings_file, const MakeCtx& make_ctx);

// The log line that announces a newer release.
std::string announcement(std::string_view newer);

}  // namespace velkaron_update::check
