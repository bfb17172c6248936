#include "velkarond/peers/power_supply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace velkarond::conditions {

namespace {

// The first line of a small attribute file, trailing white space cut;
// none when it cannot be read. A plain open, read and close, no stream:
// this runs every ten seconds while anything asks for the conditions.
std::optional<std::string> attribute(const std::string& supply, const char* name) {
    const std::string path = supply + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0) return std::nullopt;
    std::string_view line(text, static_cast<std::size_t>(got));
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

bool carries_mains(const std::string& type) { return type == "Mains" || type == "USB" || type.starts_with("USB_"); }

}  // namespace

bool on_mains(const std::filesystem::path& supplies) {
    DIR* dir = ::opendir(supplies.c_str());
    if (dir == nullptr) return true;
    bool discharging = false;
    bool mains = false;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string supply = supplies.string() + "/" + e->d_name;
        if (attribute(supply, "scope") == "Device") continue;
        const auto type = attribute(supply, "type");
        if (!type) continue;
        if (carries_mains(*type)) {
            if (attribute(supply, "online") == "1") {
                mains = true;
                break;
            }
        } else if (*type == "Battery" && attribute(supply, "status") == "Discharging") {
            discharging = true;
        }
    }
    ::closedir(dir);
    return mains || !discharging;
}

}  // namespace velkarond::conditions
