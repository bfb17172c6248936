#pragma once
// Where the deployment puts things for the current user, worked out once from
// the environment in the layout of the XDG base directories.

#include <filesystem>

#include "update/error.hpp"

namespace velkaron_update::paths {

struct Paths {
    std::filesystem::path bin_dir;           // XDG_BIN_HOME, or home/.local/bin
    std::filesystem::path data_dir;          // data home/velkaron
    std::filesystem::path config_dir;        // config home/velkaron
    std::filesystem::path unit_dir;          // config home/systemd/user
    std::filesystem::path dev_releases_dir;  // data home/velkaron-dev-releases

    // Reads HOME and the XDG variables as raw bytes: an XDG variable that is
    // empty or relative counts as unset. Fails with "HOME is not set" when
    // HOME is unset or empty.
    static error::Result<Paths> from_env();

    // The installed program.
    std::filesystem::path bin() const { return bin_dir / "velkaron"; }
    // The program that was replaced last.
    std::filesystem::path previous_bin() const { return bin_dir / "velkaron.previous"; }
    // The settings file.
    std::filesystem::path config_file() const { return config_dir / "config.toml"; }
    // The per-user service unit.
    std::filesystem::path unit_file() const { return unit_dir / "velkaron.service"; }

    bool operator==(const Paths&) const = default;
};

}  // namespace velkaron_update::paths
