#pragma once
// The store format marker: the file `format` in the data directory names the
// version of the store layout that wrote the data. Whatever opens the store,
// or writes it for the first time, checks the marker first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::format {

using velkaron_platform::file_ops::FileOps;
using velkaron_platform::file_ops::system_ops;
namespace fs = std::filesystem;

// The layout version this software reads and writes.
inline constexpr std::uint64_t version = 2;

struct MarkerState {
    enum class Kind : std::uint8_t { Current, Empty, OtherVersion, Unrecognised, CannotRead };
    Kind kind = Kind::Empty;
    // The version named, for OtherVersion (1 for a store without a marker).
    std::uint64_t other = 0;
    friend bool operator==(const MarkerState&, const MarkerState&) = default;
};

fs::path marker(const fs::path& data_dir);
// Never fails: every failure to read is a state.
MarkerState of(const fs::path& data_dir, FileOps& ops = system_ops());
// Passes Current and Empty; otherwise the refusal text is the whole error.
std::expected<void, Error> check(const fs::path& data_dir, FileOps& ops = system_ops());
// Creates the directory with its parents, then writes "2\n" privately.
std::expected<void, Error> write(const fs::path& data_dir, FileOps& ops = system_ops());

// `which`: "another version", "an earlier version" or "a later version".
std::string refusal(const fs::path& data_dir, std::string_view which);
std::string cannot_tell(const fs::path& data_dir);
// A non-empty identity.log, any item in `spaces`, or a file under blobs/objects.
bool holds_something(const fs::path& data_dir, FileOps& ops = system_ops());
// A file (or link) at any depth; a folder that cannot be listed holds none.
bool holds_a_file(const fs::path& folder, FileOps& ops = system_ops());

// The encoded reply body of the program's `--store` answer: the marker's
// finding and what the directory holds. Never fails.
std::vector<std::uint8_t> report(const fs::path& data_dir, FileOps& ops = system_ops());
// Only data another version wrote, in a directory that holds a store, may
// be removed without asking.
bool removable_unasked(const fs::path& data_dir, FileOps& ops = system_ops());

}  // namespace velkarond::format
