#include "velkarond/store/private_write.hpp"



#include "platform/private_file.hpp"

namespace velkarond::core {

namespace fops = velkaron_platform::file_ops;

std::expected<void, std::error_code> write_private(fops::FileOps& ops,
                                                   const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   mode_t mode) {
    const auto tmp = velkaron_platform::private_file::temporary_path(target);
    // A temporary left by an earlier failure goes first: made anew, it gets
    // the owner-only mode, and a link planted at its name is not followed.
    if (auto gone = ops.unlink(tmp); !gone && gone.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(gone.error());
    }
    auto fd = ops.create_exclusive(tmp, mode);
    if (!fd) return std::unexpected(fd.error());
    fops::Fd file(ops, *fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ops.write(file.get(), bytes.subspan(done));
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += *n;
    }
    if (auto synced = ops.fsync(file.get()); !synced) return std::unexpected(synced.error());
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    if (auto renamed = ops.rename(tmp, target); !renamed) return std::unexpected(renamed.error());
    // Until the folder is flushed a power loss can bring the old file back:
    // a failed flush fails the write, though the new content is in place.
    auto dir = target.parent_path();
    return fops::flush_directory(ops, dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace velkarond::core
