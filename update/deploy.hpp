#pragma once
// The deployment operations: installing this program as the user's service,
// updating it to a newer signed release with a health wait and roll-back, and
// removing it again. Progress goes to the standard output, warnings and notes
// to the standard error stream.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/ctx.hpp"
#include "update/error.hpp"

namespace velkaron_update::ops {

struct UpToDate {
    std::string version;
    bool operator==(const UpToDate&) const = default;
};
struct Available {
    std::string version;
    bool operator==(const Available&) const = default;
};
struct Updated {
    std::string version;
    bool operator==(const Updated&) const = default;
};
using UpdateOutcome = std::variant<UpToDate, Available, Updated>;

enum class DataChoice { Ask, KeepData, Purge };

// Replaces the installed program with the release at `from` (or the
// configured one); with `check`, only reports.
error::Result<UpdateOutcome> update(system::Ctx& ctx, const std::optional<std::string>& from, bool check);

// Puts `source_program` in place, writes the settings file when missing and
// the service unit when its text changed, and starts the service.
error::Result<void> install(system::Ctx& ctx, const std::filesystem::path& source_program, bool force);

// Stops and removes the service and the program; the data as `choice` says.
error::Result<void> uninstall(system::Ctx& ctx, DataChoice choice);

// The per-user service unit.
std::string unit_file_contents(const system::Ctx& ctx);
// `text` in double quotes, with '"', '\', '$' and '%' escaped for a unit line.
std::string unit_quote(std::string_view text);

// Suggests lingering when this user's services stop at log-out.
void linger_hint(system::Runner& runner);
// The service's last line of its own ("velkaron:") from its journal.
std::optional<std::string> last_service_error(system::Runner& runner);

}  // namespace velkaron_update::ops
