#pragma once
// Files stored as blobs of a space, described by attachment records, and
// blobs written back out to new local files without ever overwriting one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "blob/reader.hpp"
#include "platform/file_ops.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/media_type.hpp"
#include "velkarond/contacts/records.hpp"

namespace velkarond::contacts {

using velkaron_platform::file_ops::FileOps;

// Blobs are read back in ranges of this many bytes.
inline constexpr std::uint64_t READ_RANGE = 1'048'576;

// One attachment per path, in order, written under the space's current
// epoch; the first failure ends it. No paths: none, without the core.
asio::awaitable<std::expected<std::vector<velkaron_space::relationship::Attachment>, Error>> encode_attachments(
    std::shared_ptr<daemon::Daemon> hub, Key32 space, std::vector<std::filesystem::path> paths);

// The file's blob under a convergence secret of 32 bytes, in the store.
std::expected<velkaron_space::relationship::Attachment, Error> encode_file(
    velkaron_blob::store::ObjectStore& store, std::span<const std::uint8_t, 32> epoch_key,
    const std::filesystem::path& path);

// A blob through its reader, or bytes in hand.
using Source = std::variant<std::reference_wrapper<velkaron_blob::reader::BlobReader>, std::span<const std::uint8_t>>;

// Writes the source to a new file at the target through "<target>.part":
// a target that exists, or appears meanwhile, is never touched, and the
// temporary file never stays. Blocks: run it on the blocking pool.
std::expected<void, Error> write_new(const std::filesystem::path& target, Source source,
                                     FileOps& ops = velkaron_platform::file_ops::system_ops());

// Reads at most `length` bytes at `offset`, or says why it cannot.
using RangeRead = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint64_t offset,
                                                                                       std::uint64_t length)>;
// Copies `size` bytes, range by range, into the open file.
std::expected<void, Error> copy_ranges(const RangeRead& read, std::uint64_t size, int fd,
                                       FileOps& ops = velkaron_platform::file_ops::system_ops());

// Copies the whole blob into the open file.
std::expected<void, Error> write_out(velkaron_blob::reader::BlobReader& reader, int fd,
                                     FileOps& ops = velkaron_platform::file_ops::system_ops());

}  // namespace velkarond::contacts
