#include <cstdlib>
#include <iostream>

#include "update/deploy.hpp"
#include "update/text.hpp"

namespace velkaron_update::ops {

namespace service_notes {
constexpr std::chrono::seconds tool_limit{10};
}  // namespace service_notes

void linger_hint(system::Runner& runner) {
    const char* user = std::getenv("USER");
    if (user == nullptr || *user == '\0') return;
    const std::string name = user;
    auto out = runner.run("loginctl", {"show-user", name, "--property=Linger", "--value"}, service_notes::tool_limit);
    if (!out || !out->success || text::trim(out->stdout) != "no") return;
    std::cerr << "note: the service stops when you log out. On a headless server, keep it running with:\n"
                 "  loginctl enable-linger "
              << text::lossy(name) << "\n"
              << std::flush;
}

std::optional<std::string> last_service_error(system::Runner& runner) {
    auto out = runner.run("journalctl",
                          {"--user", "-u", std::string(system::service_name), "-n", "30", "-o", "cat", "--no-pager"},
                          service_notes::tool_limit);
    if (!out) return std::nullopt;
    std::string_view rest = out->stdout;
    while (!rest.empty()) {
        std::size_t end = rest.size();
        if (rest.back() == '\n') --end;
        const std::size_t start = rest.substr(0, end).rfind('\n');
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = rest.substr(from, end - from);
        if (line.size() > 8 && line.starts_with("velkaron:")) return std::string(line);
        rest = rest.substr(0, from);
    }
    return std::nullopt;
}

}  // namespace velkaron_update::ops
