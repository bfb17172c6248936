/*
 * Takes a start from its paths and overrides to a running hub. run spawns the coroutine running,
 * which calls prepare for the lock and the final settings and then hands both to the hub, so the
 * lock taken first stays held without a gap. Any failing step ends the start with its error.
 */
#include "velkarond/hub/running.hpp"

#include <fstream>
#include <iterator>

#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond {

// The result covers stored values alone. With a listen override equal to the stored one,
// listen_fixed is set but false comes back, so no save is asked for; changes to this_run are not
// counted either.
bool apply_overrides(config::Config& config, const StartOverrides& overrides) {
    bool changed = false;
    if (overrides.listen) {
        changed |= config.listen != *overrides.listen;
        config.listen = *overrides.listen;
        config.this_run.listen_fixed = true;
    }
    if (overrides.mount) {
        changed |= config.mount != overrides.mount;
        config.mount = overrides.mount;
    }
    if (overrides.name) {
        changed |= config.name != *overrides.name;
        config.name = *overrides.name;
    }
    if (overrides.mdns_port) config.this_run.mdns_port = overrides.mdns_port;
    if (overrides.tcp_only) config.this_run.tcp_only = true;
    if (overrides.no_discovery) config.this_run.no_discovery = true;
    return changed;
}

bool needs_saving(const std::filesystem::path& config_file) {
    if (!config::Config::load(config_file)) return false;
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return true;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return true;
    return text.find("[daemon]") == std::string::npos;
}

namespace {

// The lock and the settings of this start, before any wait.
std::expected<std::pair<config::Config, lock::FileLock>, Error> prepare(
    const paths::Paths& paths, const StartOverrides& overrides) {
    // The lock comes before everything that reads or writes the store, so two starts on the same
    // data cannot both go on to save settings.
    auto lock_file = daemon::Daemon::take(paths);
    if (!lock_file) return std::unexpected(lock_file.error());
    // A store another version wrote is refused before the settings are read
    // or saved.
    if (auto checked = format::check(paths.data_dir); !checked) return std::unexpected(checked.error());
    auto config = config::Config::load(paths.config());
    if (!config) return std::unexpected(config.error());
    const bool save = needs_saving(paths.config());
    // The overrides must stay on the left of the "or": with save first, a file that needs writing
    // would skip them through short-circuiting.
    if (apply_overrides(*config, overrides) || save) {
        if (auto saved = config->save(paths.config()); !saved) return std::unexpected(saved.error());
    }
    if (overrides.no_mount) config->this_run.no_mount = true;
    return std::pair(std::move(*config), std::move(*lock_file));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> running(paths::Paths paths, StartOverrides overrides) {
    auto prepared = prepare(paths, overrides);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto hub = co_await daemon::Daemon::start_holding(std::move(paths), std::move(prepared->first),
                                                      std::move(prepared->second));
    std::expected<void, Error> result;
    if (hub) {
        result = co_await (*hub)->run();
    } else {
        result = std::unexpected(hub.error());
    }
    co_return result;
}

velkaron_platform::runtime::Task<std::expected<void, Error>> run(
    velkaron_platform::runtime::Handle runtime, paths::Paths paths, StartOverrides overrides) {
    // The arguments are moved into the by-value parameters of the coroutine, so its frame owns
    // them and does not refer back to this lambda's captures.
    return runtime.spawn([paths = std::move(paths), overrides = std::move(overrides)]() mutable {
        return running(std::move(paths), std::move(overrides));
    });
}

}  // namespace velkarond
