#include "velkarond/peers/mount.hpp"

#include "velkarond/files/fs_none.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::daemon {

namespace {

bool has_files_space(Daemon& hub) {
    auto core = hub.core();
    return hub.files_id && hub.files_id(*core).has_value();
}

}  // namespace

std::expected<void, std::string> fuse_usable() {
    return std::unexpected(velkarond::fs::none::available());
}

void ensure_mounted(Daemon& hub) {
    auto step = lock(hub.mount_step);
    {
        auto g = lock(hub.mounted_mutex);
        if (hub.mounted) return;
    }
    if (hub.stopping.get()) return;
    {
        auto config = hub.config();
        if (!config->mount || config->this_run.no_mount) return;
    }
    if (!has_files_space(hub)) return;
    auto usable = fuse_usable();
    if (usable) return;
    auto g = lock(hub.mount_text_mutex);
    if (hub.mount_unavailable == usable.error()) return;
    logger("velkarond::daemon")
        .warn("FUSE is not available here ({}); syncing without a mount. `velkaron unmount` "
              "stops trying for good.",
              usable.error());
    hub.mount_unavailable = usable.error();
}

void unmount(Daemon& hub) {
    auto step = lock(hub.mount_step);
    auto g = lock(hub.mounted_mutex);
    std::optional<Mounted> taken = std::exchange(hub.mounted, std::nullopt);
    g.unlock();
    // Released without the lock: unmounting may take its time.
    taken.reset();
}

std::expected<void, Error> forget_mount(Daemon& hub) {
    unmount(hub);
    hub.config()->mount.reset();
    return hub.save_config();
}

std::expected<void, Error> mount_folder(Daemon& hub, const std::filesystem::path& folder) {
    unmount(hub);
    {
        auto config = hub.config();
        config->mount = folder;
        config->this_run.no_mount = false;
    }
    if (auto saved = hub.save_config(); !saved) return saved;
    if (!has_files_space(hub)) return {};
    auto usable = fuse_usable();
    if (usable) return {};
    return std::unexpected(Error("cannot mount: FUSE is not available here (" + usable.error() + ")"));
}

}  // namespace velkarond::daemon
