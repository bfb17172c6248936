#pragma once
// What the data directory holds, counted for the `--store` report; never
// fails: what cannot be read counts as absent or empty.

#include <cstdint>
#include <filesystem>
#include <utility>

#include "interface/table/daemon.hpp"
#include "platform/file_ops.hpp"

namespace velkarond::clear {

namespace fs = std::filesystem;
using velkaron_platform::file_ops::FileOps;
using velkaron_platform::file_ops::system_ops;

struct Counted {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const Counted&, const Counted&) = default;
};

// The files (and links) under a directory at any depth, with their sizes as
// the listing gives them; a directory that cannot be listed counts nothing.
Counted count(const fs::path& dir, FileOps& ops = system_ops());
// Whether the path exists, looked at without following a link.
bool exists(const fs::path& path, FileOps& ops = system_ops());
velkaron_interface::table::DataHeld found(const fs::path& data_dir, FileOps& ops = system_ops());

}  // namespace velkarond::clear
