#pragma once
// What the daemon reads of the machine it runs on: environment variables and
// a few system files. Tests hand in their own; the daemon uses `system()`.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velkarond {

struct Env {
    // The raw bytes of a variable, or none when it is not set.
    std::function<std::optional<std::string>(const std::string&)> var;
    std::filesystem::path hostname_file = "/etc/hostname";
    std::filesystem::path passwd_file = "/etc/passwd";

    // The process environment and the real system files.
    static const Env& system();
    // Only the given variables; files as given (defaults to the real ones).
    static Env with(std::map<std::string, std::string> vars);

    // The variable when it is set and valid UTF-8 text.
    std::optional<std::string> text(const std::string& name) const;
    bool is_set(const std::string& name) const { return var(name).has_value(); }
};

}  // namespace velkarond
