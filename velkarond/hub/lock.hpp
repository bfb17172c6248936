#pragma once
// The data-directory lock: an exclusive lock on the file `lock` in the data
// directory, held for the life of an instance, which keeps two services off
// the same data.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_lock.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::lock {

using velkaron_platform::file_lock::FileLock;

struct Refused {
    bool busy = false;     // another process held it for 2 s of retries
    std::error_code error;  // when not busy: why it could not be taken
};

std::filesystem::path file(const paths::Paths& paths);

// Creates the data directory, then tries every 20 ms for 2 s (sleeping the
// thread).
std::expected<FileLock, Refused> take(const paths::Paths& paths);

// Takes it at once or not at all, for one-shot work that must keep a
// service from starting while it runs.
std::expected<FileLock, Refused> take_now(const paths::Paths& paths);

// Whether another holds it; creates nothing and keeps nothing.
std::expected<bool, std::error_code> held(const paths::Paths& paths);

// The refusal for a data directory that cannot be locked.
std::string cannot(const paths::Paths& paths, std::error_code error);

}  // namespace velkarond::lock
