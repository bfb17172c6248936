// Whether a device or a person counts as reached, and the person's devices.

#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

std::optional<std::vector<Device>> devices_of(daemon::Daemon& hub, const Key32& person) {
    auto core = hub.core();
    const auto* log = core->log_of(person);
    if (!log) return std::nullopt;
    const auto st = log->state();
    std::vector<Device> out;
    if (!st || st->frozen) return out;
    for (const auto& [key, info] : st->keys) {
        if (info.link) out.push_back(Device{key, *info.link});
    }
    return out;
}

bool reached(daemon::Daemon& hub, const Key32& link) {
    return hub.sessions->is_online(link) && !hub.sessions->is_bluetooth_only(link) && !state::suspected(hub, link);
}

bool all_reached(daemon::Daemon& hub, const Key32& person) {
    const auto devices = devices_of(hub, person);
    if (!devices) return false;
    return std::ranges::all_of(*devices, [&](const Device& d) { return reached(hub, d.key.x25519()); });
}

bool any_reached(daemon::Daemon& hub, const Key32& person) {
    const auto devices = devices_of(hub, person);
    if (!devices) return false;
    return std::ranges::any_of(*devices, [&](const Device& d) { return reached(hub, d.key.x25519()); });
}

}  // namespace velkarond::rendezvous
