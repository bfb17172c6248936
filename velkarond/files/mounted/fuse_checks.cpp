// What every build can tell of the FUSE facility: the name checks of its
// callbacks, whether it can be used here, and the folder a mount takes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "encoding/codec.hpp"
#include "velkarond/files/mounted/fuse.hpp"

// Handed to posix_spawnp, so that fusermount3 runs with this process's environment. It must be
// declared outside the namespace to mean the C library's variable.
extern char** environ;

namespace velkarond::fs::fuse {

namespace fs_fuse_checks {

// Counted in bytes, not characters: 128 letters of two bytes each make 256 and are too long.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool on_search_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    // The fixed list serves only when PATH is not set at all.
    std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::stringstream in(rest);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        // By custom an empty entry in PATH means the current folder; here it is skipped.
        if (dir.empty()) continue;
        const std::string p = dir + "/" + program;
        if (::access(p.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Mountinfo escapes space, tab, newline and backslash as octal.
std::string unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs three more characters after the backslash. With fewer, or with other
        // than octal digits, the backslash is kept as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string digits(s.substr(i + 1, 3));
            if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                // With the loop's own step this passes all four characters: \040 becomes one
                // space, byte 32.
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// One mount of this process's view: where it stands, with escapes undone, and its file system
// type.
struct MountLine {
    std::string point;
    std::string type;
};

// Reads the kernel's list afresh at each call. If it cannot be opened the result is empty, and
// callers then find no mount at the folder.
std::vector<MountLine> mounts() {
    std::vector<MountLine> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string x;
        while (words >> x) w.push_back(x);
        // A varying number of optional fields stands before the lone "-", so the type is found
        // from the dash. In "40 28 0:50 / /mnt/x rw shared:1 - ext4 /dev/sda1 rw" the point is
        // word 4, counted from 0, and the type is ext4.
        const auto dash = std::find(w.begin(), w.end(), "-");
        if (w.size() < 5 || dash == w.end() || dash + 1 == w.end()) continue;
        // Undone only after the split, since a space inside a path would otherwise have cut it
        // into two words.
        out.push_back({unescaped(w[4]), *(dash + 1)});
    }
    return out;
}

// fusermount3 -u -z on the folder, run without a shell; whether it did.
bool fusermount_detach(const std::string& point) {
    // `argv` points into these strings, so the list must not change until the program is started.
    // The "--" keeps a point that begins with a dash from being read as an option.
    std::vector<std::string> words{"fusermount3", "-u", "-z", "--", point};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Waits again when a signal interrupts it, and so also collects the ended child. Only a normal
    // exit with status 0 counts as success.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace fs_fuse_checks

// The order decides which error is given: a name of 300 bytes with a slash in it is EINVAL, and
// one without a slash but not UTF-8 is ENAMETOOLONG.
int check_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return EINVAL;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return EINVAL;
    if (name.size() > fs_fuse_checks::NAME_MAX_BYTES) return ENAMETOOLONG;
    if (!velkaron_encoding::codec::valid_utf8(
            std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))) {
        return EILSEQ;
    }
    return 0;
}

std::expected<void, std::string> usable() {
    if (!built()) return std::unexpected(std::string("this build cannot show your files as a folder"));
    // Opened only to learn whether it can be, then closed at once; the mount does not use this
    // descriptor.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot open /dev/fuse: " + fs_fuse_checks::system_text(errno));
    ::close(fd);
    if (::geteuid() != 0 && !fs_fuse_checks::on_search_path("fusermount3")) {
        return std::unexpected(std::string("fusermount3 is not installed, and only root can mount without it"));
    }
    return {};
}

// Changes nothing on disk. Only when the folder does not exist does it climb to the nearest
// ancestor that does, and judge by that one whether the folder could be made.
std::expected<void, Error> check_folder(const std::filesystem::path& folder) {
    const std::string shown = folder.string();
    const auto refused = [&](const std::string& why, int error = 0) {
        return std::unexpected(Error("cannot mount at " + shown + ": " + why + ". Nothing was changed.",
                                     std::error_code(error, std::generic_category())));
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return refused("that is a file, not a folder");
    }
    if (errno == ENOTCONN) return {};  // a mount of an earlier run whose connection is gone
    if (errno != ENOENT) return refused(fs_fuse_checks::system_text(errno), errno);
    std::error_code ec;
    // Made absolute first, so that the climb ends at the root and not at an empty relative path.
    std::filesystem::path above = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec) return refused("the folder cannot be made (" + ec.message() + ")", ec.value());
    while (true) {
        // A path ending in a slash has an empty last part. It is dropped first, or the next step
        // up would remove only the slash and stay at the same folder.
        if (above.has_relative_path() && above.filename().empty()) above = above.parent_path();
        if (!above.has_relative_path()) break;
        above = above.parent_path();
        // With only /home/u there, /home/u/a/b climbs through /home/u/a and stops at /home/u, and
        // `st` then describes that folder.
        if (::stat(above.c_str(), &st) == 0) break;
        if (errno != ENOENT) return refused("the folder cannot be made (" + fs_fuse_checks::system_text(errno) + ")", errno);
    }
    if (!S_ISDIR(st.st_mode)) return refused("the folder cannot be made (" + above.string() + " is a file)", ENOTDIR);
    // Making an entry in a folder takes the right to write it and the right to pass through it.
    if (::access(above.c_str(), W_OK | X_OK) != 0) {
        return refused("the folder cannot be made (" + fs_fuse_checks::system_text(errno) + ")", errno);
    }
    return {};
}

std::expected<void, Error> prepare_folder(const std::filesystem::path& folder) {
    if (auto checked = check_folder(folder); !checked) return checked;
    struct stat st {};
    // The result of stat is tested first, since errno means something only after a failure. A dead
    // mount counts as present here; clear_stale is what unmounts it.
    if (::stat(folder.c_str(), &st) == 0 || errno == ENOTCONN) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(
            Error("cannot mount at " + folder.string() + ": the folder cannot be made (" + ec.message() + ")", ec));
    }
    return {};
}

namespace fs_fuse_checks {

// The folder as mountinfo names it.
std::string mount_point(const std::filesystem::path& folder) {
    // Symbolic links are not resolved; only "." and ".." are worked out by text:
    // /home/u/./x/../files becomes /home/u/files.
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(folder, ec);
    return (ec ? folder : abs).lexically_normal().string();
}

// Lazily unmounts the mount at the point.
std::expected<void, Error> detach(const std::string& point) {
    // Root can ask the kernel directly; others need the fusermount3 helper, which reports only
    // whether it worked, so that message has no system reason. Either way the mount leaves the
    // folder at once, even while files on it are open.
    if (::geteuid() == 0) {
        if (::umount2(point.c_str(), MNT_DETACH) != 0) {
            return std::unexpected(
                Error("cannot unmount what an earlier run left at " + point + ": " + system_text(errno)));
        }
    } else if (!fusermount_detach(point)) {
        return std::unexpected(Error("cannot unmount what an earlier run left at " + point));
    }
    return {};
}

// Whether a mount of this view at the point has lost its connection.
// statfs always asks the connection; a stat may be answered from the
// attributes the kernel keeps.
bool dead(const MountLine& m, const std::string& point) {
    struct statfs st {};
    // The type is tested first, so statfs is not called on mounts of other kinds.
    return m.type == "fuse.velkaron" && ::statfs(point.c_str(), &st) != 0 && errno == ENOTCONN;
}

}  // namespace fs_fuse_checks

// Detaches once for each matching line, as mounts may be stacked on one folder: two dead ones give
// two lines and two calls. The first that is not a dead mount of this view ends it with a refusal.
std::expected<void, Error> clear_stale(const std::filesystem::path& folder) {
    const std::string want = fs_fuse_checks::mount_point(folder);
    for (const auto& m : fs_fuse_checks::mounts()) {
        if (std::filesystem::path(m.point).lexically_normal().string() != want) continue;
        if (!fs_fuse_checks::dead(m, want)) {
            return std::unexpected(Error("cannot mount at " + want + ": another file system is mounted there"));
        }
        if (auto detached = fs_fuse_checks::detach(want); !detached) return detached;
    }
    return {};
}

// Differs from clear_stale in passing over a mount that is alive or of another kind. True means at
// least one was detached; a failed detach is an error even if an earlier one worked.
std::expected<bool, Error> clear_dead(const std::filesystem::path& folder) {
    const std::string want = fs_fuse_checks::mount_point(folder);
    bool cleared = false;
    for (const auto& m : fs_fuse_checks::mounts()) {
        if (std::filesystem::path(m.point).lexically_normal().string() != want) continue;
        if (!fs_fuse_checks::dead(m, want)) continue;
        if (auto detached = fs_fuse_checks::detach(want); !detached) return std::unexpected(detached.error());
        cleared = true;
    }
    return cleared;
}

}  // namespace velkarond::fs::fuse
