/*
 * Makes hidden temporary files beside a target and renames a finished one over it. new_for opens a
 * fresh name, the caller writes through file(), and persist syncs, closes, renames and then syncs
 * the folder. A non-empty path_ means the destructor still has a file to unlink, so a move and a
 * successful persist both clear it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/fsutil.hpp"
#include "update/text.hpp"

namespace velkaron_update::fsutil {

namespace fs = std::filesystem;

namespace {

// One counter for the whole process; it wraps.
std::atomic<std::uint32_t> temp_counter{0};

}  // namespace

fs::path temp_path(const fs::path& target) {
    const std::uint32_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    // "." and ".." name no file: such a target gives an empty name.
    const fs::path file = target.filename();
    std::string name = ".";
    if (file != "." && file != "..") name += text::of_path(file);
    name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    // Same folder as the target, so the later rename stays on one filesystem: "/a/b" with pid 7
    // and count 0 gives "/a/.b.tmp-7-0".
    return target.parent_path() / name;
}

void sync_parent(const fs::path& path) noexcept {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return;
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

TempFile::TempFile(File file, fs::path path) : file_(std::move(file)), path_(std::move(path)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)) {
    // A moved-from optional still holds a value, so it is emptied by hand.
    other.file_.reset();
    other.path_.clear();
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    file_.reset();
}

error::Result<TempFile> TempFile::new_for(const fs::path& target) {
    fs::path path = temp_path(target);
    // O_EXCL makes an existing name an error instead of opening that file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(error::last_os_error());
    return TempFile(File(fd), std::move(path));
}

File& TempFile::file() {
    if (!file_) {
        std::fputs("temp file already closed\n", stderr);
        std::abort();
    }
    return *file_;
}

error::Result<void> TempFile::finish() {
    if (!file_) return {};
    File file = std::move(*file_);
    file_.reset();
    auto synced = file.sync();
    // Closed even when the sync failed; the sync error is the one reported.
    auto closed = file.close();
    if (!synced) return synced;
    return closed;
}

error::Result<void> TempFile::persist(const fs::path& target) && {
    // Owned here, so that every early return drops it and removes the file.
    TempFile self = std::move(*this);
    if (auto done = self.finish(); !done) return done;
    if (::rename(self.path_.c_str(), target.c_str()) != 0)
        return std::unexpected(error::last_os_error());
    sync_parent(target);
    self.path_.clear();
    return {};
}

}  // namespace velkaron_update::fsutil
