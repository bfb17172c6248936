#pragma once
// When the hub shows the files space as a folder through FUSE. Where FUSE
// cannot be used, every attempt is refused with the system's reason,
// logged once per distinct reason and kept for the status reply, and
// syncing goes on. Everything here blocks and runs on the blocking pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {

class Daemon;

// Success when folders can be mounted here, else the reason.
std::expected<void, std::string> fuse_usable();
// Tests only: answers for the facility in place of the system.
extern std::function<std::expected<void, std::string>()> facility_for_tests;

// Mounts the view when the settings ask for it and a files space exists.
void ensure_mounted(Daemon& hub);
// At start: clears a dead mount of this view that a killed run left at the
// folder the `mount` setting names, without mounting.
void clear_left_mount(Daemon& hub);
// Releases the mounted view, if any.
void unmount(Daemon& hub);

// The work of the `unmount` request: unmounts, clears the `mount` setting
// and saves the settings.
std::expected<void, Error> forget_mount(Daemon& hub);
// The work of the `mount` request with its folder: refuses a folder that
// cannot hold a mount before anything changes; unmounts, sets the setting
// (and lets this run mount), saves, and mounts when a files space exists.
// An empty folder is saved as none and refused.
std::expected<void, Error> mount_folder(Daemon& hub, const std::filesystem::path& folder);

}  // namespace velkarond::daemon
