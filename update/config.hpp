#pragma once
// The [update] table of the settings file: the release channel, a source of
// the user's own and whether the daemon looks for releases once a day.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/error.hpp"

namespace velkaron_update::config {

enum class Channel { Stable, Dev };

struct UpdateConfig {
    // Unset: dev for a development build, stable otherwise.
    std::optional<Channel> channel;
    // Trimmed and never empty when set.
    std::optional<std::string> source;
    bool auto_check = true;

    // The defaults when the file is not there; a read failure is given
    // "reading " + the path, a parse failure "in " + the path.
    static error::Result<UpdateConfig> load(const std::filesystem::path& path);
    // Other keys and tables are ignored; the first bad key gives the failure.
    static error::Result<UpdateConfig> parse(std::string_view text);

    bool operator==(const UpdateConfig&) const = default;
};

// The commented settings file the install step writes when there is none
// ("template" is a keyword here).
std::string_view template_text();

}  // namespace velkaron_update::config
