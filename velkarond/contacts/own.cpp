/*
 * Answers who this account is from the core and, for the name, from the settings as a fallback.
 * Each function takes the locks it needs, so callers should not already hold them.
 */
#include "velkarond/contacts/own.hpp"

#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::contacts {

std::expected<std::array<std::uint8_t, 32>, Error> own_identity(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Error("this device does not belong to anyone"));
    return core->identity->log.id();
}

std::optional<std::string> own_name(daemon::Daemon& hub) {
    std::optional<std::string> name;
    {
        // The scope ends the core lock before hub.config() is called, so the two are never held
        // together here.
        auto core = hub.core();
        name = core->self_name();
    }
    if (name) return name;
    auto config = hub.config();
    return velkaron_space::account::trimmed(config->name);
}

}  // namespace velkarond::contacts
