// Where an extra instance lives, the settings it runs with, and the removal
// of what the recovery helper leaves behind.

#include <filesystem>
#include <system_error>

#include "encoding/text.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/lock.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::helper {

paths::Paths paths(const paths::Paths& main) { return paths::Paths::inside(main.recovery_helper()); }

paths::Paths persona_paths(const paths::Paths& main, const Key32& persona) {
    return paths::Paths::inside(main.data_dir / "personas" / velkaron_encoding::text::hex(persona));
}

std::string listen(Daemon& main, std::uint16_t port) {
    const auto& udp = main.endpoint.udp_addr();
    const auto& tcp = main.endpoint.tcp_addr();
    SocketAddr at = SocketAddr::v4(0, 0, 0, 0, 0);
    if (udp) {
        at = *udp;
    } else if (tcp) {
        at = *tcp;
    }
    at.port = port;
    at.scope = 0;
    return socket_addr_text(at);
}

config::Config service_config(Daemon& main, const std::string& name) {
    auto config = config::Config::defaults();
    config.name = name;
    config.listen = listen(main, 0);
    config.tcp_only = main.config()->tcp_only;
    config.mount.reset();
    config.discovery = false;
    config.port_mapping = false;
    return config;
}

void remove_left(Daemon& main, bool kept) {
    std::error_code ec;
    // A recovery under way, or guardians still to be told, need the helper.
    if (std::filesystem::exists(main.paths.recovering(), ec) || ec || kept) return;
    const auto dir = main.paths.recovery_helper();
    if (!std::filesystem::exists(dir, ec) && !ec) return;
    auto& log = logger("velkarond::helper");
    {
        auto guard = lock(main.helper_mutex);
        if (main.recovery_helper) {
            log.warn("cannot remove the recovery helper's {} yet: it is running", dir.string());
            return;
        }
    }
    // Its lock, held while the folder goes, keeps a helper from running in
    // it meanwhile; one that runs already holds it.
    auto held = lock::take_now(paths(main.paths));
    if (!held) {
        log.warn("cannot remove the recovery helper's {} yet: {}", dir.string(),
                 held.error().busy ? std::string("it is running") : held.error().error.message());
        return;
    }
    std::filesystem::remove_all(dir, ec);
    if (ec) log.warn("cannot remove the recovery helper's {} yet: {}", dir.string(), ec.message());
}

}  // namespace velkarond::helper
