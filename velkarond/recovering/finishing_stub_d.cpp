// Stand-ins for the status's guardian naming until the status module lands.

#include <algorithm>

#include "velkarond/guardians/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::recovering {

std::optional<Key32> guardian_person(const core::Core& core, const NotHeard& guardian) {
    // A person id the entry carries is taken as it is; only without one are the named policies
    // searched, and the first pair holding the persona decides.
    if (auto person = guardian.person_id()) return person;
    const auto persona = guardian.persona_id();
    if (!persona) return std::nullopt;
    for (const auto& policy : guardians::named_policies(core)) {
        for (const auto& [person, named] : policy.pairs) {
            if (named == *persona) return person;
        }
    }
    return std::nullopt;
}

std::string guardian_name(const core::Core& core, const NotHeard& guardian) {
    const auto person = guardian_person(core, guardian);
    if (!person) return "a guardian";
    for (const auto& c : core.contacts()) {
        // A contact with a marker is passed over and the search goes on, while the first unmarked
        // match ends it, even when its display name is empty.
        if (c.identity != *person || c.marker) continue;
        return c.display_name.empty() ? "a guardian" : c.display_name;
    }
    return "a guardian";
}

std::vector<std::string> not_heard_of(daemon::Daemon& hub, const Recovered& record) {
    if (!record.handing) return {};
    // One core handle serves the whole loop, and the names keep the order of the hand-over's list.
    auto core = hub.core();
    std::vector<std::string> out;
    for (const auto& g : record.handing->guardians) out.push_back(guardian_name(*core, g));
    return out;
}

}  // namespace velkarond::recovering
