/*
 * Converts the daemon settings between a parsed TOML table and a Config, in both directions. When
 * reading, small typed readers each look up one key and either overwrite a field, leave it alone
 * because the key is absent, or return an error naming the key. Reading works on a copy of the
 * caller's Config, so a failure part-way changes nothing. When writing, the values TOML could not
 * hold are refused first, and only then is the text built. A key added to one direction has to be
 * added to the other, or a saved setting is lost on the next load.
 */
#include "velkarond/hub/config_toml.hpp"

#include <limits>

#include "velkarond/hub/text.hpp"

namespace velkarond::config::detail {

namespace {

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a floating-point number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: return "nothing";
    }
}

// Builds the shared wording for a value of the wrong type: an integer under `name` gives "`name`
// must be a string, not an integer".
std::string wrong_type(std::string_view key, std::string_view wanted, const toml::node& node) {
    return "`" + std::string(key) + "` must be " + std::string(wanted) + ", not " +
           std::string(type_name(node));
}

// An absent key counts as success and leaves `into` as it was, which is how defaults survive. The
// other readers below keep the same rule. A value of another type is an error and is not
// converted.
std::expected<void, std::string> read_string(const toml::table& t, std::string_view key,
                                             std::string& into) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    const auto* s = node->as_string();
    if (s == nullptr) return std::unexpected(wrong_type(key, "a string", *node));
    into = s->get();
    return {};
}

std::expected<void, std::string> read_bool(const toml::table& t, std::string_view key, bool& into) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    const auto* b = node->as_boolean();
    if (b == nullptr) return std::unexpected(wrong_type(key, "a boolean", *node));
    into = b->get();
    return {};
}

std::expected<void, std::string> read_integer(const toml::table& t, std::string_view key,
                                              std::int64_t max, std::int64_t& into) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    const auto* i = node->as_integer();
    if (i == nullptr) return std::unexpected(wrong_type(key, "an integer", *node));
    // Both ends are allowed. With a maximum of 65535, the value 65535 passes while 65536 and -1
    // are refused, so a caller may narrow the result to the type its maximum fits.
    if (i->get() < 0 || i->get() > max) {
        return std::unexpected("`" + std::string(key) + "` must be from 0 to " + std::to_string(max) +
                               ", not " + std::to_string(i->get()));
    }
    into = i->get();
    return {};
}

std::expected<void, std::string> read_strings(const toml::table& t, std::string_view key,
                                              std::vector<std::string>& into) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    const auto* array = node->as_array();
    if (array == nullptr) return std::unexpected(wrong_type(key, "an array of strings", *node));
    // Gathered aside and moved over `into` only when every item proved to be a string, so a bad
    // third item does not leave two new ones behind. The list replaces the default and is not
    // appended to it; an empty array therefore clears it.
    std::vector<std::string> items;
    for (const toml::node& item : *array) {
        const auto* s = item.as_string();
        if (s == nullptr) {
            return std::unexpected("`" + std::string(key) + "` must hold only strings, not " +
                                   std::string(type_name(item)));
        }
        items.push_back(s->get());
    }
    into = std::move(items);
    return {};
}

std::expected<void, std::string> read_spaces(const toml::table& t,
                                             std::map<std::string, std::string>& into) {
    const toml::node* node = t.get("keep_old_spaces");
    if (node == nullptr) return {};
    const toml::table* table = node->as_table();
    if (table == nullptr) return std::unexpected(wrong_type("keep_old_spaces", "a table of strings", *node));
    // As with lists, the table read here replaces the whole default map: a space that is only in
    // the default is gone afterwards.
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : *table) {
        const auto* s = value.as_string();
        if (s == nullptr) {
            return std::unexpected("`keep_old_spaces` must hold only strings, not " +
                                   std::string(type_name(value)));
        }
        kept.emplace(std::string(key.str()), s->get());
    }
    into = std::move(kept);
    return {};
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void write_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '"';
    for (const char c : text) {
        // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative, pass the
        // `< 0x20` test and index outside `digits`.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += "\\u00";
                    out += digits[u >> 4];
                    out += digits[u & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Writes a key bare when TOML allows it and quoted otherwise. The quotes matter for a dot: a bare
// a.b would mean key b inside table a, not one key named "a.b". An empty key also has to be
// quoted.
void write_key(std::string& out, std::string_view key) {
    const bool bare = !key.empty() && key.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-") == std::string_view::npos;
    if (bare) {
        out += key;
    } else {
        write_string(out, key);
    }
}

}  // namespace

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    return velkaron_update::toml_reader::parse(text);
}

std::expected<void, std::string> read_daemon(const toml::node& daemon, Config& into) {
    const toml::table* t = daemon.as_table();
    if (t == nullptr) return std::unexpected(wrong_type("daemon", "a table", daemon));
    // All changes go to this copy, which starts with the caller's values and replaces them only
    // after every check has passed.
    Config c = into;
    std::string mount = c.mount ? c.mount->string() : std::string();
    // TOML integers are signed 64-bit, so a default above that range is lowered to its maximum
    // before it goes through read_integer.
    std::int64_t budget = static_cast<std::int64_t>(
        std::min<std::uint64_t>(c.on_demand_budget, std::numeric_limits<std::int64_t>::max()));
    std::int64_t mdns_port = c.mdns_port;
    // Remembered because an empty `mount` text alone cannot tell a key that is absent from one set
    // to "".
    const bool had_mount = t->contains("mount");

    // A braced list is evaluated from left to right, and every reader runs even after one has
    // failed. The loop below then reports the first failure in this order, so a file with several
    // mistakes shows one at a time. Keys not listed here are ignored without an error.
    std::expected<void, std::string> steps[] = {
        read_string(*t, "name", c.name),
        read_string(*t, "listen", c.listen),
        read_bool(*t, "tcp_only", c.tcp_only),
        read_string(*t, "mount", mount),
        read_string(*t, "retention", c.retention),
        read_integer(*t, "on_demand_budget", std::numeric_limits<std::int64_t>::max(), budget),
        read_string(*t, "keep_old", c.keep_old),
        read_spaces(*t, c.keep_old_spaces),
        read_strings(*t, "peers", c.peers),
        read_strings(*t, "pins", c.pins),
        read_bool(*t, "discovery", c.discovery),
        read_bool(*t, "port_mapping", c.port_mapping),
        read_integer(*t, "mdns_port", 65535, mdns_port),
        read_bool(*t, "host", c.host),
        read_string(*t, "bluetooth", c.bluetooth),
    };
    for (auto& step : steps) {
        if (!step) return std::unexpected(std::move(step.error()));
    }
    // With the key present, "" turns the mount off and other text becomes the path. Without the
    // key, the default stays as it was, with no trip through text.
    if (had_mount) c.mount = mount.empty() ? std::nullopt : std::optional<fs::path>(mount);
    c.on_demand_budget = static_cast<std::uint64_t>(budget);
    // Neither cast can lose anything: read_integer refused negative values and ports above 65535,
    // and the defaults were within range already.
    c.mdns_port = static_cast<std::uint16_t>(mdns_port);
    into = std::move(c);
    return {};
}

std::expected<std::string, std::string> render_daemon(const Config& c, std::string_view newline) {
    // One more than the signed maximum, 9223372036854775808, fits the field but not a TOML
    // integer, so it is refused here before any text is made.
    if (c.on_demand_budget > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected("`on_demand_budget` " + std::to_string(c.on_demand_budget) +
                               " is larger than TOML can hold (9223372036854775807)");
    }
    // No mount is written as an empty string, which read_daemon turns back into none.
    const std::string mount = c.mount ? c.mount->string() : std::string();
    // Every text that will be written, paired with the key to name in an error. The pairs only
    // view the strings, so `mount` and `c` must outlive the list.
    std::vector<std::pair<std::string_view, std::string_view>> texts = {
        {"name", c.name}, {"listen", c.listen}, {"mount", mount}, {"retention", c.retention},
        {"keep_old", c.keep_old}, {"bluetooth", c.bluetooth}};
    for (const auto& s : c.peers) texts.emplace_back("peers", s);
    for (const auto& s : c.pins) texts.emplace_back("pins", s);
    for (const auto& [k, v] : c.keep_old_spaces) {
        texts.emplace_back("keep_old_spaces", k);
        texts.emplace_back("keep_old_spaces", v);
    }
    for (const auto& [key, text] : texts) {
        if (!is_utf8(text)) return std::unexpected("`" + std::string(key) + "` holds text that is not UTF-8");
    }

    std::string out;
    // Writes one `key = value` line. The value comes from a callback that appends straight to
    // `out`, so it must run between the equals sign and the newline. Keys passed here are written
    // unquoted and have to be valid bare keys.
    const auto line = [&](std::string_view key, auto&& write_value) {
        out += key;
        out += " = ";
        write_value();
        out += newline;
    };
    const auto strings = [&](const std::vector<std::string>& items) {
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ", ";
            write_string(out, items[i]);
        }
        out += ']';
    };
    const auto flag = [&](bool b) { out += b ? "true" : "false"; };
    out += "[daemon]";
    out += newline;
    line("name", [&] { write_string(out, c.name); });
    line("listen", [&] { write_string(out, c.listen); });
    line("tcp_only", [&] { flag(c.tcp_only); });
    line("mount", [&] { write_string(out, mount); });
    line("retention", [&] { write_string(out, c.retention); });
    line("on_demand_budget", [&] { out += std::to_string(c.on_demand_budget); });
    line("keep_old", [&] { write_string(out, c.keep_old); });
    line("peers", [&] { strings(c.peers); });
    line("pins", [&] { strings(c.pins); });
    line("discovery", [&] { flag(c.discovery); });
    line("port_mapping", [&] { flag(c.port_mapping); });
    line("mdns_port", [&] { out += std::to_string(c.mdns_port); });
    line("host", [&] { flag(c.host); });
    line("bluetooth", [&] { write_string(out, c.bluetooth); });
    // This sub-table has to come last: in TOML, a key written after its header would belong to it
    // and no longer to [daemon].
    if (!c.keep_old_spaces.empty()) {
        out += newline;
        out += "[daemon.keep_old_spaces]";
        out += newline;
        for (const auto& [space, keep] : c.keep_old_spaces) {
            // Space names come from the settings and may hold any characters, so unlike the fixed
            // keys above they go through write_key.
            write_key(out, space);
            out += " = ";
            write_string(out, keep);
            out += newline;
        }
    }
    return out;
}

}  // namespace velkarond::config::detail
