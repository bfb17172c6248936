#include "update/check.hpp"

#include "update/build_info.hpp"
#include "update/ops.hpp"
#include "update/version.hpp"

namespace velkaron_update::check {

error::Result<system::Ctx> system_ctx() {
    auto paths = paths::Paths::from_env();
    if (!paths) return std::unexpected(std::move(paths.error()));
    system::Ctx ctx;
    ctx.paths = std::move(*paths);
    ctx.target = std::string(build_info::target());
    ctx.health_timeout = system::health_timeout_from_env();
    ctx.health_poll = std::chrono::seconds(1);
    ctx.runner = std::make_unique<system::SystemRunner>();
    ctx.prompt = std::make_unique<system::TtyPrompt>();
    ctx.release_key = build_info::release_key();
    ctx.allow_downgrade = system::allow_downgrade_from_env();
    ctx.stable_source = std::string(build_info::stable_source());
    return ctx;
}

error::Result<Newer> check_for_update(const system::Ctx& ctx, const config::UpdateConfig& settings) {
    auto source = ops::resolve_source(ctx, std::nullopt, build_info::version(), &settings);
    if (!source) return std::unexpected(std::move(source.error()));
    auto manifest = ops::fetch_manifest(ctx, *source);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (manifest->artifact_for(ctx.target) == nullptr) return Newer{};
    auto offered = version::Version::parse(manifest->version);
    if (!offered) return std::unexpected(std::move(offered.error()));
    auto running = version::Version::parse(build_info::version());
    if (!running) return std::unexpected(std::move(running.error()));
    if (*offered > *running) return Newer{manifest->version};
    return Newer{};
}

error::Result<Newer> check_for_update(const config::UpdateConfig& settings) {
    auto ctx = system_ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    return check_for_update(*ctx, settings);
}

error::Result<Newer> daily_check(const std::filesystem::path& settings_file, const MakeCtx& make_ctx) {
    auto settings = config::UpdateConfig::load(settings_file);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (!settings->auto_check) return Newer{};
    auto ctx = make_ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    return check_for_update(*ctx, *settings);
}

std::string announcement(std::string_view newer) {
    return "velkaron " + std::string(newer) + " is available (this is " + std::string(build_info::version()) +
           "); run `velkaron update`";
}

}  // namespace velkaron_update::check
