#include "velkarond/peers/power_supply.hpp"

#include <fstream>
#include <optional>
#include <string>

namespace velkarond::conditions {

namespace {

// The first line of a small attribute file, trailing white space cut;
// none when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& supply, const char* name) {
    std::ifstream in(supply / name);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return line;
}

bool carries_mains(const std::string& type) { return type == "Mains" || type == "USB" || type.starts_with("USB_"); }

}  // namespace

bool on_mains(const std::filesystem::path& supplies) {
    std::error_code ec;
    std::filesystem::directory_iterator it(supplies, ec);
    if (ec) return true;
    bool discharging = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& supply = it->path();
        if (attribute(supply, "scope") == "Device") continue;
        const auto type = attribute(supply, "type");
        if (!type) continue;
        if (carries_mains(*type)) {
            if (attribute(supply, "online") == "1") return true;
        } else if (*type == "Battery" && attribute(supply, "status") == "Discharging") {
            discharging = true;
        }
    }
    return !discharging;
}

}  // namespace velkarond::conditions
