#include "velkarond/peers/mount.hpp"

#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/no_mount.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::daemon {

namespace mount_steps {

std::optional<Key32> files_space(Daemon& hub) {
    auto core = hub.core();
    if (!hub.files_id) return std::nullopt;
    return hub.files_id(*core);
}

// Records why nothing is mounted, logging each distinct reason once.
void unavailable(Daemon& hub, const std::string& reason, bool facility) {
    auto g = lock(hub.mount_text_mutex);
    if (hub.mount_unavailable == reason) return;
    if (facility) {
        logger("velkarond::daemon")
            .warn("FUSE is not available here ({}); syncing without a mount. `velkaron unmount` "
                  "stops trying for good.",
                  reason);
    } else {
        logger("velkarond::daemon").warn("{}; syncing without a mount, trying again later", reason);
    }
    hub.mount_unavailable = reason;
}

// The view taken out of its slot, released after the slot's lock.
void release(Daemon& hub) {
    auto g = lock(hub.mounted_mutex);
    std::optional<Mounted> taken = std::exchange(hub.mounted, std::nullopt);
    g.unlock();
    // Unmounting may take its time.
    taken.reset();
}

// With the step lock held: mounts the folder now. The error when the
// facility or the mount failed; the facility's own reason is recorded for
// the status reply.
std::expected<void, Error> mount_now(Daemon& hub, const std::filesystem::path& folder, const Key32& files) {
    auto usable = fuse_usable();
    if (!usable) {
        unavailable(hub, usable.error(), true);
        return std::unexpected(Error("cannot mount: FUSE is not available here (" + usable.error() + ")"));
    }
    auto mounted = velkarond::fs::fuse::mount(folder, hub.shared_from_this(), files);
    if (!mounted) {
        unavailable(hub, mounted.error().message(), false);
        return std::unexpected(mounted.error());
    }
    {
        auto g = lock(hub.mount_text_mutex);
        hub.mount_unavailable.reset();
    }
    auto g = lock(hub.mounted_mutex);
    hub.mounted = std::move(*mounted);
    return {};
}

// Clears a dead mount of this view that a killed run left at the folder,
// logging what it did.
void clear_dead(const std::filesystem::path& folder) {
    if (!velkarond::fs::fuse::built()) return;
    auto cleared = velkarond::fs::fuse::clear_dead(folder);
    if (!cleared) {
        logger("velkarond::daemon").warn("{}", cleared.error().message());
    } else if (*cleared) {
        logger("velkarond::daemon").info("cleared the mount an earlier run left at {}", folder.string());
    }
}

}  // namespace mount_steps

std::function<std::expected<void, std::string>()> facility_for_tests;

std::expected<void, std::string> fuse_usable() {
    if (facility_for_tests) return facility_for_tests();
    if (!velkarond::fs::fuse::built()) return std::unexpected(velkarond::fs::none::available());
    return velkarond::fs::fuse::usable();
}

void ensure_mounted(Daemon& hub) {
    auto step = lock(hub.mount_step);
    {
        auto g = lock(hub.mounted_mutex);
        if (hub.mounted && hub.mounted->view && hub.mounted->view->alive()) return;
    }
    // A view whose connection ended (killed from outside) goes first: its
    // unsaved files are noted and its dead mount released.
    mount_steps::release(hub);
    if (hub.stopping.get()) return;
    std::filesystem::path folder;
    {
        auto config = hub.config();
        if (!config->mount || config->this_run.no_mount) return;
        folder = *config->mount;
    }
    auto files = mount_steps::files_space(hub);
    if (!files) return;
    (void)mount_steps::mount_now(hub, folder, *files);
}

void clear_left_mount(Daemon& hub) {
    auto step = lock(hub.mount_step);
    {
        auto g = lock(hub.mounted_mutex);
        if (hub.mounted) return;
    }
    std::optional<std::filesystem::path> folder = hub.config()->mount;
    if (folder) mount_steps::clear_dead(*folder);
}

void unmount(Daemon& hub) {
    auto step = lock(hub.mount_step);
    mount_steps::release(hub);
}

std::expected<void, Error> forget_mount(Daemon& hub) {
    // The step held until the setting is gone, so that housekeeping cannot
    // mount the folder again in between.
    auto step = lock(hub.mount_step);
    mount_steps::release(hub);
    std::optional<std::filesystem::path> before;
    {
        auto config = hub.config();
        before = std::exchange(config->mount, std::nullopt);
    }
    auto saved = hub.save_config();
    // Memory and file agree after a refusal.
    if (!saved) {
        hub.config()->mount = before;
        return saved;
    }
    // A mount a killed run left there goes too, though this run never mounted.
    if (before) mount_steps::clear_dead(*before);
    return saved;
}

std::expected<void, Error> mount_folder(Daemon& hub, const std::filesystem::path& folder) {
    // A folder that can never hold the mount is refused before anything
    // changes; an empty path means no folder, as the settings file has it.
    if (!folder.empty()) {
        if (auto ready = velkarond::fs::fuse::check_folder(folder); !ready) return ready;
    }
    // The step held from the unmount to the new mount: housekeeping, seeing
    // the new setting in between, would mount the folder first, and this
    // mount would find it taken.
    auto step = lock(hub.mount_step);
    mount_steps::release(hub);
    std::optional<std::filesystem::path> before;
    bool no_mount_before = false;
    {
        auto config = hub.config();
        before = config->mount;
        no_mount_before = config->this_run.no_mount;
        config->mount = folder.empty() ? std::nullopt : std::optional(folder);
        config->this_run.no_mount = false;
    }
    if (auto saved = hub.save_config(); !saved) {
        auto config = hub.config();
        config->mount = before;
        config->this_run.no_mount = no_mount_before;
        return saved;
    }
    if (folder.empty()) {
        return std::unexpected(Error("cannot mount: no folder was given, so your files are not shown as one"));
    }
    auto files = mount_steps::files_space(hub);
    if (!files) return {};
    return mount_steps::mount_now(hub, folder, *files);
}

}  // namespace velkarond::daemon
