// No mount facility in this build.

#include "velkarond/files/mounted/no_mount.hpp"

namespace velkarond::fs::none {

std::string available() { return "this build cannot show your files as a folder"; }

std::expected<Mounted, Error> mount(const std::filesystem::path&, std::shared_ptr<daemon::Daemon> hub) {
    hub.reset();
    return std::unexpected(Error(available()));
}

}  // namespace velkarond::fs::none
