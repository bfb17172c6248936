#pragma once
// Where an instance keeps its data and settings and where clients reach it,
// the names of the files it keeps, and the one way it replaces a state file.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>

#include "platform/file_ext.hpp"
#include "velkarond/hub/env.hpp"

namespace velkarond::paths {

namespace fs = std::filesystem;

struct Paths {
    fs::path data_dir;    // absolute and canonical
    fs::path config_dir;  // absolute; holds config.toml
    fs::path socket;      // the control endpoint

    // Never fails: every rule ends in a fallback. May move an earlier
    // settings directory to the new place (see moved_from_before).
    static Paths from_env(const Env& env = Env::system());
    // An extra instance kept inside one directory: data and settings there,
    // the control endpoint control.sock in it.
    static Paths inside(const fs::path& dir);

    // VELKARON_APP_SOCKET, else the control endpoint's name with "-apps"
    // before its ".sock" ending.
    fs::path app_socket(const Env& env = Env::system()) const;

    fs::path device_key() const { return data_dir / "device.key"; }
    fs::path link_state() const { return data_dir / "link.json"; }
    fs::path recovering() const { return data_dir / "recovering.json"; }
    fs::path recovered() const { return data_dir / "recovered.json"; }
    fs::path identity_log() const { return data_dir / "identity.log"; }
    fs::path old_software() const { return data_dir / "old-software"; }
    fs::path old_versions() const { return data_dir / "old-versions.json"; }
    fs::path recovery_helper() const { return data_dir / "recovery-helper"; }
    fs::path blobs() const { return data_dir / "blobs"; }
    fs::path local() const { return data_dir / "local"; }
    fs::path peers() const { return data_dir / "peers.json"; }
    fs::path copies() const { return data_dir / "copies.json"; }
    fs::path in_use() const { return data_dir / "in-use.json"; }
    fs::path others() const { return data_dir / "others"; }
    fs::path spaces() const { return data_dir / "spaces"; }
    fs::path mailbox() const { return data_dir / "mailbox"; }
    fs::path outside() const { return data_dir / "outside.json"; }
    fs::path staging() const { return data_dir / "staging"; }
    fs::path guarding() const { return data_dir / "guarding.json"; }
    fs::path pictures() const { return data_dir / "pictures"; }
    fs::path resolved() const { return data_dir / "resolved.json"; }
    fs::path config() const { return config_dir / "config.toml"; }

    friend bool operator==(const Paths&, const Paths&) = default;
};

// The path itself when absolute, else joined to the current directory
// (the path as given when that cannot be read).
fs::path absolute(const fs::path& path);
// All links resolved; a tail that does not exist yet is kept, by name,
// behind the canonical form of the part that exists.
fs::path canonical(const fs::path& path);
// USERPROFILE, else HOME, else the passwd entry of this user, else "/".
fs::path home_dir(const Env& env = Env::system());

// Renames a directory; the seam through which tests make a move fail.
using Rename = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
std::error_code system_rename(const fs::path& from, const fs::path& to);

// Brings settings kept in `earlier` (the old default place) to `target`
// when `target` does not exist yet: renamed, else copied file by file
// (sub-directories and links are left). A failure is logged as a warning
// and leaves `earlier` in place.
void moved_from_before(const fs::path& earlier, const fs::path& target,
                       const Rename& rename = system_rename);

// Replaces `target` through a flushed temporary beside it whose name has the
// extension `tmp`; the target keeps its old content on any failure but a
// failed flush of the folder after the rename, which is reported as well.
std::expected<void, std::error_code> write_private(const fs::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   mode_t mode);

// Makes the folder and every missing parent readable by this user alone
// (0700), as the data folder and everything in it is kept; a folder that
// exists already is left as it is.
std::error_code make_private_dirs(const fs::path& dir);

}  // namespace velkarond::paths

namespace velkarond::fsat {
using velkaron_platform::file_ext::FileExt;
}  // namespace velkarond::fsat
