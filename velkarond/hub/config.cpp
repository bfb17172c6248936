/*
 * Loads, checks and saves the settings, and works out default names from the system. Loading lays
 * the file's [daemon] table over the defaults. Saving reads the file afresh, splices in a new
 * table and parses the result again before a byte is written, so a failed check leaves the file as
 * it was. Errors come back as values with messages that name the file.
 */
#include "velkarond/hub/config.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "encoding/text.hpp"
#include "velkarond/hub/config_toml.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::config {

namespace {

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, Error> read_text(const fs::path& path) {
    // The 'e' flag closes the descriptor on exec, so child processes do not inherit it.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        // A missing file is told apart from an unreadable one: load falls back to defaults for the
        // first but fails for the second.
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(
            Error::io("cannot read " + path.string(), {errno, std::system_category()}));
    }
    std::string text;
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    // Kept before fclose, which may change errno.
    const int error = errno;
    std::fclose(file);
    if (failed) {
        return std::unexpected(Error::io("cannot read " + path.string(), {error, std::system_category()}));
    }
    if (!is_utf8(text)) {
        return std::unexpected(Error("cannot read " + path.string() + ": the file is not UTF-8 text",
                                     std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    return text;
}

// A small text file read whole, when it can be and is UTF-8.
std::optional<std::string> read_small(const fs::path& path) {
    // Unlike read_text, this gives no reason for a failure, since its callers simply move on to
    // another source.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad() || !is_utf8(text)) return std::nullopt;
    return text;
}

// The message has no final period; saved_text adds one before its closing sentence.
Error not_toml(const fs::path& path, const std::string& message) {
    return Error(path.string() + " is not valid TOML: " + message);
}

}  // namespace

Config Config::defaults(const Env& env) {
    Config config;
    config.name = default_name(env);
    config.mount = paths::home_dir(env) / "Velkaron";
    return config;
}

std::expected<Config, Error> Config::load(const fs::path& path, const Env& env) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    // Starting from the defaults lets the table override only what it holds. A missing file or an
    // absent table returns them as they are.
    Config config = defaults(env);
    if (!*text) return config;
    auto doc = detail::parse_toml(**text);
    if (!doc) return std::unexpected(not_toml(path, doc.error()));
    const toml::node* daemon = doc->get("daemon");
    if (daemon == nullptr) return config;
    if (auto read = detail::read_daemon(*daemon, config); !read) {
        return std::unexpected(Error("[daemon] in " + path.string() + " is not valid: " + read.error()));
    }
    return config;
}

// Works on text alone and writes nothing, so a refusal here costs the caller nothing.
std::expected<std::string, Error> saved_text(std::string_view text, const Config& config,
                                             const fs::path& path) {
    const std::string refused = " Nothing was changed.";
    auto before = detail::parse_toml(text);
    if (!before) return std::unexpected(Error(not_toml(path, before.error()).message() + "." + refused));
    // The first line break decides the style for the new table: "a\r\nb" gives "\r\n". A text
    // without a break, or one that opens with a bare '\n', gives "\n".
    const std::string_view newline = [&] {
        const std::size_t lf = text.find('\n');
        return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
    }();
    auto block = detail::render_daemon(config, newline);
    if (!block) {
        return std::unexpected(Error("The settings cannot be written to " + path.string() + ": " +
                                     block.error() + "." + refused));
    }
    auto spliced = detail::splice_daemon(text, *block, newline);

    // The new text must hold exactly these settings and leave every other
    // item as it was; anything else is refused rather than written.
    std::string fault;
    if (!spliced) {
        fault = spliced.error();
    } else if (auto after = detail::parse_toml(*spliced); !after) {
        fault = "the new text would not be TOML (" + after.error() + ")";
    } else {
        Config back = config;
        const toml::node* daemon = after->get("daemon");
        if (daemon == nullptr || !detail::read_daemon(*daemon, back) || !back.same_stored(config)) {
            fault = "the new [daemon] table would not read back as written";
        } else {
            // With `daemon` taken out of both documents, whatever remains must be equal. The
            // erasing has to wait until read_daemon is done, because its node lives inside
            // `after`.
            before->erase("daemon");
            after->erase("daemon");
            if (*before != *after) fault = "other settings would change";
        }
    }
    if (!fault.empty()) {
        return std::unexpected(Error("The settings cannot be written to " + path.string() + ": " +
                                     fault + "." + refused));
    }
    return std::move(*spliced);
}

std::expected<void, Error> Config::save(const fs::path& path) const {
    // Reading again at this point keeps edits made to other tables since the settings were loaded.
    // A file that is no longer valid TOML stops the save instead of being overwritten.
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto next = saved_text(text->value_or(""), *this, path);
    if (!next) return std::unexpected(next.error());
    std::error_code ec;
    // A bare file name has no parent to create, and a directory that already exists is no error.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::io("cannot create " + path.parent_path().string(), ec));
    const auto* data = reinterpret_cast<const std::uint8_t*>(next->data());
    if (auto written = paths::write_private(path, std::span(data, next->size()), 0600); !written) {
        return std::unexpected(Error::io("cannot write " + path.string(), written.error()));
    }
    return {};
}

std::optional<fs::path> Config::mount_here() const {
    if (this_run.no_mount) return std::nullopt;
    return mount;
}

cleanup::Keep Config::keep_for(std::span<const std::uint8_t, 32> space) const {
    // The map is keyed by hex text, 64 digits for the 32 bytes. An entry that does not parse falls
    // through to the general rule.
    const auto own = keep_old_spaces.find(velkaron_encoding::text::hex(space));
    if (own != keep_old_spaces.end()) {
        if (auto keep = cleanup::Keep::parse(own->second)) return *keep;
    }
    if (auto keep = cleanup::Keep::parse(keep_old)) return *keep;
    return cleanup::Keep::days(30);
}

// A new stored field must be added here too, or saved_text would not notice when it fails to read
// back.
bool Config::same_stored(const Config& o) const {
    return name == o.name && listen == o.listen && tcp_only == o.tcp_only && mount == o.mount &&
           retention == o.retention && on_demand_budget == o.on_demand_budget &&
           keep_old == o.keep_old && keep_old_spaces == o.keep_old_spaces && peers == o.peers &&
           pins == o.pins && discovery == o.discovery && port_mapping == o.port_mapping &&
           mdns_port == o.mdns_port && host == o.host && bluetooth == o.bluetooth;
}

std::string default_name(const Env& env) {
    if (auto hostname = read_small(env.hostname_file)) {
        // A file holding only whitespace counts as no name, and the search goes on.
        if (auto name = trim(*hostname); !name.empty()) return std::string(name);
    }
    if (auto computer = env.text("COMPUTERNAME")) {
        if (auto name = trim(*computer); !name.empty()) return std::string(name);
    }
    return "this device";
}

std::string default_person(const Env& env) {
    std::string login;
    // The first variable that is not blank wins; a blank one passes the turn to the next.
    for (const char* variable : {"USER", "USERNAME", "LOGNAME"}) {
        if (auto value = env.text(variable)) {
            login = std::string(trim(*value));
            if (!login.empty()) break;
        }
    }
    if (login.empty()) return default_name(env);
    const auto passwd = read_small(env.passwd_file);
    if (!passwd) return login;

    std::string_view rest = *passwd;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a break leaves the rest empty, so it is still handled and the loop
        // then ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        std::vector<std::string_view> fields;
        for (std::size_t start = 0;;) {
            const std::size_t colon = line.find(':', start);
            // On the last field the colon is npos and the length runs past the end, which substr
            // cuts to what is there.
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // The count is tested first, so short or empty lines never reach fields[4].
        if (fields.size() < 5 || fields[0] != login) continue;
        // The fifth field may hold more after a comma: in "guest:x:1000:1000:Guest
        // User,,,:/home/guest:/bin/sh" the name is "Guest User".
        const std::string_view full = trim(fields[4].substr(0, fields[4].find(',')));
        // The first line for the login settles it, even if its full name is blank.
        return full.empty() ? login : std::string(full);
    }
    return login;
}

}  // namespace velkarond::config
