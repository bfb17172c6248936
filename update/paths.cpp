#include "update/paths.hpp"

#include <cstdlib>
#include <optional>

namespace velkaron_update::paths {

namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

error::Result<Paths> Paths::from_env() {
    const char* home_value = std::getenv("HOME");
    if (home_value == nullptr || *home_value == '\0')
        return std::unexpected(error::Error::msg("HOME is not set"));
    const fs::path home(home_value);
    const fs::path data_home = xdg("XDG_DATA_HOME").value_or(home / ".local/share");
    const fs::path config_home = xdg("XDG_CONFIG_HOME").value_or(home / ".config");
    return Paths{
        .bin_dir = xdg("XDG_BIN_HOME").value_or(home / ".local/bin"),
        .data_dir = data_home / "velkaron",
        .config_dir = config_home / "velkaron",
        .unit_dir = config_home / "systemd/user",
        .dev_releases_dir = data_home / "velkaron-dev-releases",
    };
}

}  // namespace velkaron_update::paths
