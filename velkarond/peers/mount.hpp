#pragma once
// When the hub shows the files space as a folder. This build has no mount
// facility: every attempt is refused with one reason, logged once per
// distinct reason and kept for the status reply, and syncing goes on.
// Everything here blocks and runs on the blocking pool.

#include <expected>
#include <filesystem>
#include <string>

#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {

class Daemon;

// Success when folders can be mounted here, else the reason.
std::expected<void, std::string> fuse_usable();

// Mounts the view when the settings ask for it and a files space exists.
void ensure_mounted(Daemon& hub);
// Releases the mounted view, if any.
void unmount(Daemon& hub);

// The work of the `unmount` request: unmounts, clears the `mount` setting
// and saves the settings.
std::expected<void, Error> forget_mount(Daemon& hub);
// The work of the `mount` request with its folder: unmounts, sets the
// setting (and lets this run mount), saves, and tries when a files space
// exists.
std::expected<void, Error> mount_folder(Daemon& hub, const std::filesystem::path& folder);

}  // namespace velkarond::daemon
