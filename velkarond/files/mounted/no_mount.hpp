#pragma once
// The mount facility of a build that has none: every mount is refused with
// the one sentence that also says why folders cannot be mounted.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "velkarond/hub/daemon.hpp"

namespace velkarond::fs::none {

// The hub's slot holds this handle: the folder and the shared view.
using Mounted = daemon::Mounted;

// "this build cannot show your files as a folder"
std::string available();

// Refused; the hub handle it was given is released before it returns.
std::expected<Mounted, Error> mount(const std::filesystem::path& point, std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::fs::none
