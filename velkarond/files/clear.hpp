#pragma once
// Clearing local data: everything the service keeps in its data directory,
// removed in a fixed order under the data-directory lock.

#include <expected>
#include <filesystem>

#include "velkarond/control/clear_found.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::clear {

// Removes one file, link or directory tree; links are removed, never
// followed. Absent is success.
std::expected<void, Error> remove(const fs::path& path);

// Removes the known contents, format marker first, identity and lock last;
// `local` and `local-shared` only with `local_folders`. An absent data
// directory stays absent; a running service's lock gives a resource-busy
// error. The first failure stops the walk and what went stays gone.
std::expected<void, Error> clear(const paths::Paths& paths, bool local_folders);

// The text of the busy refusal.
inline constexpr std::string_view service_running = "a Velkaron service is running on this data";

}  // namespace velkarond::clear
