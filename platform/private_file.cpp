#include "platform/private_file.hpp"

#include <fcntl.h>

#include <utility>

namespace velkaron_platform::private_file {

namespace fops = velkaron_platform::file_ops;

std::filesystem::path temporary_path(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

std::expected<void, std::error_code> write(fops::FileOps& ops, const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes, mode_t mode, bool* in_place) {
    if (in_place) *in_place = false;
    const std::filesystem::path tmp = temporary_path(target);
    // O_NOFOLLOW: a link planted at the temporary name is refused rather
    // than followed to some other file that would then be truncated.
    auto opened = ops.open_create(tmp, O_WRONLY | O_TRUNC | O_NOFOLLOW, mode);
    if (!opened) return std::unexpected(opened.error());
    fops::Fd fd(ops, *opened);
    // A temporary file left by an earlier failure keeps its old permissions.
    if (auto r = ops.fchmod(fd.get(), mode); !r) return r;

    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ops.write(fd.get(), bytes.subspan(done));
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += *n;
    }
    if (auto r = ops.fsync(fd.get()); !r) return r;
    if (auto r = fd.close(); !r) return r;
    if (auto r = ops.rename(tmp, target); !r) return r;
    if (in_place) *in_place = true;

    // Makes the rename itself durable. Until the folder is flushed a power
    // loss can bring the old file back, so a failed flush fails the write,
    // though the new content is already what readers see.
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    return fops::flush_directory(ops, dir);
}

std::expected<void, std::error_code> write(const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes, mode_t mode) {
    return write(fops::system_ops(), target, bytes, mode);
}

}  // namespace velkaron_platform::private_file
