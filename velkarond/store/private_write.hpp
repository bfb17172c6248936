#pragma once
// Replacing a small state file through the file-operations seam: the bytes
// go to a temporary beside the target (its extension replaced by `tmp`),
// which is flushed and renamed over the target; the folder is flushed after.
// A crash leaves the old content or the new one, never a mix. A failed
// flush of the folder is an error too: the new content may not outlast a
// power loss.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/file_ops.hpp"

namespace velkarond::core {

std::expected<void, std::error_code> write_private(
    velkaron_platform::file_ops::FileOps& ops, const std::filesystem::path& target,
    std::span<const std::uint8_t> bytes, mode_t mode = 0600);

}  // namespace velkarond::core
