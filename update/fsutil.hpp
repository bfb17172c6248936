#pragma once
// Replacing files so that a reader never sees a half-written one: new content
// goes to a temporary file beside the target, is flushed to disk and renamed
// over the target, and the folder is flushed after the rename.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "update/error.hpp"

namespace velkaron_update::fsutil {

// An open file descriptor, closed on drop.
class File {
  public:
    explicit File(int fd) noexcept : fd_(fd) {}
    ~File();
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const noexcept { return fd_; }
    // Writes all of `bytes`, repeating partial and interrupted writes; a write
    // that takes nothing fails with "failed to write whole buffer".
    error::Result<void> write_all(std::span<const std::uint8_t> bytes);
    // Sets the permission bits.
    error::Result<void> set_mode(mode_t mode);
    // Flushes the data to disk.
    error::Result<void> sync();
    // Closes now, reporting the error a deferred write may surface here.
    error::Result<void> close();

  private:
    int fd_;
};

// The temporary name of a target: beside it, "." + its file name + ".tmp-" +
// the process id + "-" + a process-wide counter, so that no two writers, in
// this process or another, share one.
std::filesystem::path temp_path(const std::filesystem::path& target);

// Flushes the folder that holds `path`; best effort, never fails.
void sync_parent(const std::filesystem::path& path) noexcept;

// A temporary file beside a target; removed on drop unless it was renamed
// over its target.
class TempFile {
  public:
    // Creates a new file at the target's temporary name, owner-only until its
    // caller sets another mode; fails when that name exists.
    static error::Result<TempFile> new_for(const std::filesystem::path& target);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // The open file; after `finish` a broken invariant.
    File& file();
    // Flushes the data to disk and closes the file; a second call does nothing.
    error::Result<void> finish();
    // Puts the file in place of `target` by one rename and flushes the folder.
    // On any failure the temporary file is removed and target is unchanged.
    error::Result<void> persist(const std::filesystem::path& target) &&;

    // The temporary path; empty once the file was renamed over its target.
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    TempFile(File file, std::filesystem::path path);

    std::optional<File> file_;
    std::filesystem::path path_;
};

// Replaces `target` by a file holding exactly `bytes` with the permission
// bits `mode`.
error::Result<void> write_atomic(const std::filesystem::path& target,
                                 std::span<const std::uint8_t> bytes, mode_t mode);

// Makes `target` an identical file to `source` by one rename: a hard link
// where the file system allows it, a flushed copy otherwise. The source is not
// changed; the target is either the old file or the whole copy.
error::Result<void> clone_atomic(const std::filesystem::path& source,
                                 const std::filesystem::path& target);

// Keeps a copy of the current target at `previous` (when there is a target),
// then puts `temp` in place of the target.
error::Result<void> swap_in(TempFile temp, const std::filesystem::path& target,
                            const std::filesystem::path& previous);

// Puts a copy of `previous` back in place of `target`; `previous` stays, so
// this can be repeated.
error::Result<void> roll_back(const std::filesystem::path& target,
                              const std::filesystem::path& previous);

}  // namespace velkaron_update::fsutil
