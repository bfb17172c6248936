#include "velkarond/hub/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "platform/file_ops.hpp"
#include "platform/private_file.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::paths {

namespace {

// A variable that counts only when it holds something.
std::optional<std::string> non_empty(const Env& env, const char* name) {
    auto value = env.var(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// At most 24 of the letters, digits, '-' and '_' of the last name, in order.
std::string endpoint_name(const fs::path& data_dir) {
    std::string name;
    for (const char c : data_dir.filename().string()) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) continue;
        name += c;
        if (name.size() == 24) break;
    }
    return name;
}

fs::path control_socket(const Env& env, const fs::path& data_dir) {
    if (auto socket = env.var("VELKARON_SOCKET")) return fs::path(*socket);
    auto runtime_dir = non_empty(env, "XDG_RUNTIME_DIR");
    if (!runtime_dir) return data_dir / "control.sock";
    const std::string& text = data_dir.native();
    const auto digest = velkaron_crypto::derive::hash(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::string tag = velkaron_encoding::text::hex(std::span(digest).first(2));
    return fs::path(*runtime_dir) / ("velkaron-" + endpoint_name(data_dir) + "-" + tag + ".sock");
}

// A path whose last name is "." or ".." has no last component to keep.
bool has_last_component(const fs::path& path) {
    const fs::path name = path.filename();
    return !name.empty() && name != "." && name != "..";
}

}  // namespace

fs::path absolute(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (ec) return path;
    return current / path;
}

fs::path canonical(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
    // "a/b/" names b as "a/b" does.
    fs::path trimmed = path;
    if (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    if (!has_last_component(trimmed)) return path;
    const fs::path parent = trimmed.parent_path();
    if (parent.empty() || parent == trimmed) return path;
    return paths::canonical(parent) / trimmed.filename();
}

fs::path home_dir(const Env& env) {
    if (auto profile = env.var("USERPROFILE")) return fs::path(*profile);
    if (auto home = env.var("HOME")) return fs::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

std::error_code system_rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

void moved_from_before(const fs::path& earlier, const fs::path& target, const Rename& rename) {
    std::error_code ec;
    if (fs::exists(target, ec)) return;
    if (!fs::exists(earlier / "config.toml", ec)) return;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (!rename(earlier, target)) return;

    const auto warn = [&](const std::error_code& error) {
        logger("velkarond::paths")
            .warn("the settings in {} stay there: {}", earlier.string(), error.message());
    };
    fs::create_directories(target, ec);
    if (ec) return warn(ec);
    fs::directory_iterator it(earlier, ec);
    if (ec) return warn(ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return warn(ec);
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return warn(ec);
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        fs::copy_file(it->path(), target / it->path().filename(), ec);
        if (ec) return warn(ec);
    }
    if (ec) warn(ec);
}

Paths Paths::from_env(const Env& env) {
    Paths out;
    const auto home = non_empty(env, "VELKARON_HOME");
    fs::path data;
    if (home) {
        data = *home;
    } else if (auto dir = non_empty(env, "VELKARON_DATA_DIR")) {
        data = *dir;
    } else if (auto local = env.var("LOCALAPPDATA")) {
        data = fs::path(*local) / "velkaron";
    } else {
        data = home_dir(env) / ".local/share" / "velkaron";
    }
    out.data_dir = paths::canonical(paths::absolute(data));

    if (home) {
        out.config_dir = out.data_dir;
    } else if (auto dir = non_empty(env, "VELKARON_CONFIG_DIR")) {
        out.config_dir = paths::absolute(*dir);
    } else {
        fs::path settings;
        if (auto app = env.var("APPDATA")) {
            settings = fs::path(*app) / "velkaron";
        } else if (auto xdg = non_empty(env, "XDG_CONFIG_HOME")) {
            settings = fs::path(*xdg) / "velkaron";
        } else {
            settings = home_dir(env) / ".config" / "velkaron";
        }
        moved_from_before(home_dir(env) / ".config" / "velkaron", settings);
        out.config_dir = paths::absolute(settings);
    }

    out.socket = control_socket(env, out.data_dir);
    return out;
}

Paths Paths::inside(const fs::path& dir) {
    const fs::path where = paths::absolute(dir);
    return Paths{where, where, where / "control.sock"};
}

fs::path Paths::app_socket(const Env& env) const {
    if (auto app = env.var("VELKARON_APP_SOCKET")) return fs::path(*app);
    std::string name = socket.filename().string();
    if (name.empty()) name = "velkaron.sock";
    constexpr std::string_view ending = ".sock";
    if (name.ends_with(ending)) {
        name.resize(name.size() - ending.size());
        name += "-apps.sock";
    } else {
        name += "-apps";
    }
    fs::path result = socket;
    if (result.filename().empty()) return result / name;
    result.replace_filename(name);
    return result;
}

std::expected<void, std::error_code> write_private(const fs::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   mode_t mode) {
    return velkaron_platform::private_file::write(target, bytes, mode);
}

std::error_code make_private_dirs(const fs::path& dir) {
    namespace fops = velkaron_platform::file_ops;
    auto made = fops::create_directories(fops::system_ops(), dir, 0700);
    return made ? std::error_code{} : made.error();
}

}  // namespace velkarond::paths
