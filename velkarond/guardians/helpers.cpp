// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/helpers.hpp"

#include <algorithm>

#include "platform/timer.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::guardians {

namespace relationship = velkaron_space::relationship;

std::vector<ContactRecord> helpers_of(daemon::Daemon& hub, const Key32& person) {
    std::vector<ContactRecord> out;
    {
        auto core = hub.core();
        for (auto& c : core->contacts()) {
            if (c.marker == person && !c.refused) out.push_back(std::move(c));
        }
    }
    // Gives the helpers a fixed order by relationship, whatever order the contacts come in.
    std::ranges::stable_sort(out, {}, &ContactRecord::relationship);
    return out;
}

std::vector<std::pair<ContactRecord, std::optional<Key32>>> helpers_with_recover(daemon::Daemon& hub,
                                                                                 const Key32& person) {
    auto helpers = helpers_of(hub, person);
    std::vector<std::pair<ContactRecord, std::optional<Key32>>> out;
    // Locked only after `helpers_of` has returned, since that takes the same lock.
    auto core = hub.core();
    for (auto& h : helpers) {
        std::optional<Key32> carried;
        // A helper whose space cannot be read stays in the list, with no recovery beside it.
        if (const auto* space = readable(*core, h.relationship)) carried = relationship_recover(*space, h.identity, person);
        out.emplace_back(std::move(h), carried);
    }
    return out;
}

// Returns the first match in the order `carried` gives, not a choice among several.
std::optional<Key32> relationship_recover(const velkaron_space::space::Space& space, const Key32& helper,
                                          const Key32& person) {
    std::size_t looked = 0;
    for (const auto& node : relationship::carried(space)) {
        if (node.author != helper || node.identity != person) continue;
        // Counts only nodes by this helper about this person, including those that then fail to
        // decode. With a limit of n, the next matching node after n ends the search.
        if (++looked > MAX_CARRIED) break;
        auto entry = IdentityEntry::decode(node.entry);
        // The node's own field only claims whom the entry is about, so the decoded entry has to
        // name the same person.
        if (!entry || entry->identity() != person) continue;
        if (recovery_of_entry(*entry)) return entry->id();
    }
    return std::nullopt;
}

asio::awaitable<void> sync_label(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 label) {
    // Without a session table the list is empty and the loop does nothing.
    const auto sessions = hub->sessions ? hub->sessions->sessions_of(person) : std::vector<daemon::SessionRef>{};
    if (!hub->reconcile) co_return;
    for (const auto& session : sessions) {
        // Sessions are served one after another, each with its own time limit, so one slow device
        // delays the others by no more than that limit.
        auto done = co_await velkaron_platform::timer::timeout(SYNC_LIMIT, hub->reconcile(session, label));
        // A sync that runs out of time or fails is only logged, and the next session still gets
        // its turn.
        if (!done || !*done) log().debug("syncing a held copy with {}", core::short_(session->peer_key()));
    }
}

}  // namespace velkarond::guardians
