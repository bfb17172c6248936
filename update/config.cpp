#include "update/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "update/fsutil.hpp"
#include "update/text.hpp"
#include "update/toml_reader.hpp"

namespace velkaron_update::config {

namespace {

constexpr std::string_view template_lines =
    "# Velkaron configuration.\n"
    "\n"
    "[update]\n"
    "# \"stable\" for releases from `source`; \"dev\" for builds made by\n"
    "# scripts/dev-release.sh (default source: ~/.local/share/velkaron-dev-releases).\n"
    "# Unset: \"dev\" when the installed binary is a development build.\n"
    "# channel = \"stable\"\n"
    "\n"
    "# Where `velkaron update` looks for releases: an https:// URL or a local\n"
    "# directory holding `manifest` and `manifest.sig`.\n"
    "# source = \"https://releases.example.org/velkaron/latest/download\"\n"
    "\n"
    "# Let the daemon check for (but never install) new releases.\n"
    "auto_check = true\n";

error::Error bad(std::string text) { return error::Error::msg(std::move(text)); }

// The whole file; ENOENT is left for the caller to tell apart.
error::Result<std::string> read_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::last_os_error());
    fsutil::File file(fd);
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::last_os_error());
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string_view template_text() { return template_lines; }

error::Result<UpdateConfig> UpdateConfig::load(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) {
        if (text.error().code() == std::errc::no_such_file_or_directory) return UpdateConfig{};
        return std::unexpected(std::move(text.error()).context("reading " + text::of_path(path)));
    }
    if (!text::valid(*text)) {
        return std::unexpected(error::Error::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                "the file is not UTF-8 text")
                                   .context("reading " + text::of_path(path)));
    }
    auto parsed = parse(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error()).context("in " + text::of_path(path)));
    return parsed;
}

error::Result<UpdateConfig> UpdateConfig::parse(std::string_view text) {
    auto document = toml_reader::parse(text);
    if (!document) return std::unexpected(bad(std::move(document.error())));
    UpdateConfig out;
    const toml::node* update = document->get("update");
    if (update == nullptr) return out;
    const toml::table* table = update->as_table();
    if (table == nullptr) return std::unexpected(bad("[update] must be a table"));
    if (const toml::node* channel = table->get("channel")) {
        const auto* value = channel->as_string();
        if (value != nullptr && value->get() == "stable") {
            out.channel = Channel::Stable;
        } else if (value != nullptr && value->get() == "dev") {
            out.channel = Channel::Dev;
        } else {
            return std::unexpected(bad("update.channel must be \"stable\" or \"dev\""));
        }
    }
    if (const toml::node* source = table->get("source")) {
        const auto* value = source->as_string();
        if (value == nullptr) return std::unexpected(bad("update.source must be a string"));
        const std::string_view trimmed = text::trim(value->get());
        if (!trimmed.empty()) out.source = std::string(trimmed);
    }
    if (const toml::node* auto_check = table->get("auto_check")) {
        const auto* value = auto_check->as_boolean();
        if (value == nullptr) return std::unexpected(bad("update.auto_check must be true or false"));
        out.auto_check = value->get();
    }
    return out;
}

}  // namespace velkaron_update::config
