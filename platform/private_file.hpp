#pragma once
// Replacing a file so that a crash leaves either the old or the new content:
// the bytes go to a temporary file beside the target, which is flushed to
// disk and renamed over the target; the directory is flushed after.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/file_ops.hpp"

namespace velkaron_platform::private_file {

// The target with its extension replaced by `tmp` (added when it has none):
// config.toml is written through config.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `bytes` as the new content of `target`, created with `mode`
// (owner-only by default). Returns the first error of creating, writing,
// flushing or renaming; the target then keeps its old content. An error of
// flushing the folder after the rename is returned too: the target then
// shows the new content, but a power loss may still bring the old one back.
// One writer at a time per target: writers of one target share the
// temporary file.
std::expected<void, std::error_code> write(const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes, mode_t mode = 0600);
// The same through the given file operations. `in_place`, when given, is
// set to whether the target now shows the new content (on success, and
// when only the folder's flush failed), for a caller that holds the old
// file open.
std::expected<void, std::error_code> write(velkaron_platform::file_ops::FileOps& ops,
                                           const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes, mode_t mode = 0600,
                                           bool* in_place = nullptr);

}  // namespace velkaron_platform::private_file
