/*
 * Empties the service's data directory of a fixed list of names while the data-directory lock is
 * held. `clear` checks the directory, takes the lock, hands the walk to `clearing::known` and
 * unlinks the lock file last, just before letting the lock go. Each deletion goes through
 * `remove`, which counts an absent path as success, so a walk that failed halfway can be run
 * again. Names outside the lists, and the directory itself, are left in place.
 */
#include "velkarond/files/clear.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "velkarond/hub/lock.hpp"

namespace velkarond::clear {

namespace clearing {

constexpr std::array<std::string_view, 8> DIRECTORIES{"spaces", "blobs",           "staging",  "others",
                                                      "mailbox", "recovery-helper", "personas", "pictures"};
constexpr std::array<std::string_view, 2> LOCAL{"local", "local-shared"};
constexpr std::array<std::string_view, 13> FILES{
    "link.json",  "guarding.json", "recovering.json",  "recovered.json", "seen-policies.json",
    "in-use.json", "peers.json",   "copies.json",      "old-versions.json", "outside.json",
    "old-software", "control.sock", "bluetooth.sock"};
constexpr std::array<std::string_view, 2> IDENTITY{"device.key", "identity.log"};

// The private file writer's temporary beside the file.
fs::path companion(fs::path file) { return file.replace_extension("tmp"); }

std::expected<void, Error> remove_both(const fs::path& first, const fs::path& second) {
    // Qualified because a plain `remove` with a path argument would also find
    // std::filesystem::remove through argument-dependent lookup.
    if (auto r = ::velkarond::clear::remove(first); !r) return r;
    return ::velkarond::clear::remove(second);
}

std::expected<void, Error> known(const fs::path& dir, bool local_folders) {
    const fs::path marker = dir / "format";
    if (auto r = remove_both(marker, companion(marker)); !r) return r;
    for (auto name : DIRECTORIES) {
        if (auto r = ::velkarond::clear::remove(dir / name); !r) return r;
    }
    if (local_folders) {
        for (auto name : LOCAL) {
            if (auto r = ::velkarond::clear::remove(dir / name); !r) return r;
        }
    }
    for (auto name : FILES) {
        const fs::path file = dir / name;
        if (auto r = remove_both(file, companion(file)); !r) return r;
    }
    for (auto name : IDENTITY) {
        const fs::path file = dir / name;
        // Here the temporary goes first: if it cannot be removed, the walk stops with the identity
        // file still in place.
        if (auto r = remove_both(companion(file), file); !r) return r;
    }
    return {};
}

}  // namespace clearing

std::expected<void, Error> remove(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means a parent in the path is no directory, so nothing can lie there either.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(Error::io("cannot look at " + path.string(), std::error_code(errno, std::generic_category())));
    }
    std::error_code ec;
    // remove_all removes links inside the tree without following them.
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    // The path may vanish between the lstat and the removal; that still counts as gone.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(Error::io("cannot remove " + path.string(), ec));
    return {};
}

std::expected<void, Error> clear(const paths::Paths& paths, bool local_folders) {
    struct stat st {};
    // stat, unlike the lstat in `remove`, follows a link, so the data directory may itself be one.
    if (::stat(paths.data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    auto held = lock::take(paths);
    if (!held) {
        if (held.error().busy) {
            return std::unexpected(Error(std::string(service_running), std::make_error_code(std::errc::device_or_resource_busy)));
        }
        return std::unexpected(Error(held.error().error.message(), held.error().error));
    }
    if (auto removed = clearing::known(paths.data_dir, local_folders); !removed) return removed;
    // Unlinked while still held: a service starting now locks the old inode
    // and finds it gone, instead of locking a new file beside this one.
    auto last = ::velkarond::clear::remove(lock::file(paths));
    { auto release = std::move(*held); }
    return last;
}

}  // namespace velkarond::clear
