// The live sessions that lead to a space's members.

#include "velkarond/groups/members.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"

namespace velkarond::groups {

// Gathers the people to reach under the core lock, then picks sessions once it is released. A
// light space adds none of its present members, but those from own_fallen_with still count.
std::vector<daemon::SessionRef> member_sessions(daemon::Daemon& hub, const std::array<std::uint8_t, 32>& space) {
    std::vector<core::Id> targets;
    {
        auto core = hub.core();
        const auto held = core->holders.find(space);
        if (held != core->holders.end() && held->second.space && !held->second.space->light()) {
            // Without an identity this is empty and equals nobody, so no one is skipped.
            const std::optional<core::Id> me =
                core->identity ? std::optional<core::Id>(core->identity->log.id()) : std::nullopt;
            for (const auto& person : held->second.space->present()) {
                if (person != me) targets.push_back(person);
            }
        }
        std::ranges::copy(core->own_fallen_with(space), std::back_inserter(targets));
    }
    // With nobody to reach, even this account's own sessions are left out.
    if (targets.empty() || !hub.sessions) return {};
    auto out = hub.sessions->own_sessions();
    for (auto& [person, session] : hub.sessions->contacts_in_touch()) {
        if (std::ranges::find(targets, person) != targets.end()) out.push_back(std::move(session));
    }
    return out;
}

}  // namespace velkarond::groups
