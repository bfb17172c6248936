#include "velkarond/hub/lock.hpp"

#include <chrono>

namespace velkarond::lock {

namespace {

using namespace std::chrono_literals;
namespace file_lock = velkaron_platform::file_lock;

std::expected<FileLock, Refused> taking(const paths::Paths& paths, std::chrono::milliseconds wait) {
    if (const auto ec = paths::make_private_dirs(paths.data_dir)) return std::unexpected(Refused{false, ec});
    auto taken = file_lock::lock_within(file(paths), wait, 20ms);
    if (taken) return std::move(*taken);
    if (taken.error().kind == file_lock::LockError::Kind::Held) {
        return std::unexpected(Refused{true, {}});
    }
    return std::unexpected(Refused{false, taken.error().error});
}

}  // namespace

std::filesystem::path file(const paths::Paths& paths) { return paths.data_dir / "lock"; }

std::expected<FileLock, Refused> take(const paths::Paths& paths) { return taking(paths, 2000ms); }

std::expected<FileLock, Refused> take_now(const paths::Paths& paths) { return taking(paths, 0ms); }

std::expected<bool, std::error_code> held(const paths::Paths& paths) {
    return file_lock::is_held(file(paths));
}

std::string cannot(const paths::Paths& paths, std::error_code error) {
    return "Velkaron cannot lock its data directory " + paths.data_dir.string() + " (" +
           error.message() +
           "), which is how it keeps two services off the same data. Some file systems do not "
           "allow it, network ones among them: keep the data on a local disk "
           "(`VELKARON_HOME`). Nothing was changed.";
}

}  // namespace velkarond::lock
