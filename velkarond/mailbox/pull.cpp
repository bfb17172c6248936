/*
 * Fetches spaces and identity logs from the hosts that members name. pull_all and pull_for choose
 * the spaces, pull_from_members tries each member's addresses in order, and pull_steps::pull
 * reconciles over the session of one visit. Only pull_for goes through the hold-off table. A
 * failed address is passed over, and callers learn only whether some pull succeeded.
 */
#include "velkarond/mailbox/pull.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/mailbox/own_hosts.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

namespace pull_steps {

// The member's identity log as a device of theirs may take it, then the
// space as one of this person's own devices.
asio::awaitable<std::expected<void, Error>> pull(std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef session,
                                                 Id32 member, Id32 space) {
    const auto log_label = velkaron_sync::identity_log_label(member);
    const auto log_access = hub->access(daemon::PeerKind(daemon::peer::Contact{member, {}}), log_label);
    // A failure here ends the pull, so the space is not asked for without the log.
    auto logs = co_await net::reconcile_as(hub, session, log_label, log_access);
    if (!logs) co_return logs;
    const auto own = hub->access(daemon::PeerKind(daemon::peer::Own{}), space);
    co_return co_await net::reconcile_as(hub, session, space, own);
}

}  // namespace pull_steps

asio::awaitable<bool> pull_from_members(daemon::Daemon& hub, Id32 space, std::vector<Id32> members) {
    using namespace asio::experimental::awaitable_operators;
    if (!hub.sessions) co_return false;
    bool pulled = false;
    const auto in_touch = hub.sessions->people_in_touch();
    for (const auto& member : members) {
        if (in_touch.contains(member)) continue;
        const auto reach = hub.core()->reach_of(space, member);
        if (reach.empty()) continue;
        for (auto& [entry, addr] : addresses(reach)) {
            auto visit = co_await at_host(addr, hub, entry);
            if (!visit) continue;
            auto run = pull_steps::pull(hub.shared_from_this(), visit->session(), member, space);
            // Whichever ends first cancels the other: index 0 holds the pull's result, index 1
            // means the time limit came first.
            auto done = co_await (std::move(run) || velkaron_platform::timer::sleep(visit_limit));
            // Ended before the outcome is looked at, so that the time-out and error paths close
            // the visit too.
            visit->end("fetched");
            if (done.index() == 1) {
                log().debug("fetching from a host: it took too long");
                continue;
            }
            if (auto& result = std::get<0>(done); !result) {
                log().debug("fetching from a host: {}", result.error().message());
                continue;
            }
            pulled = true;
            // Leaves only the address loop: the remaining members are still visited.
            break;
        }
    }
    co_return pulled;
}

asio::awaitable<bool> pull_for(daemon::Daemon& hub, Id32 space) {
    if (!hub.mailbox || !hub.sessions) co_return false;
    // Notes the start before anything is awaited, so a second call for the space is refused while
    // this one runs.
    if (!hub.mailbox->pulls.begin(space, hub.sessions->clock.mono())) co_return false;
    std::optional<std::vector<Id32>> members;
    for (auto& shared : hub.core()->shared_spaces())
        if (shared.space == space) members = std::move(shared.people);
    if (members && co_await pull_from_members(hub, space, std::move(*members))) co_return true;
    // Also reached when the space is not a shared one; the note goes either way.
    hub.mailbox->pulls.reached_none(space);
    co_return false;
}

asio::awaitable<void> pull_all(daemon::Daemon& hub) {
    std::vector<core::SharedSpace> spaces;
    {
        // The scope lets go of the core before the visits below are awaited.
        auto core = hub.core();
        if (!core->mailboxes().empty()) co_return;
        spaces = core->shared_spaces();
    }
    for (auto& shared : spaces) {
        if (hub.stopping.get()) co_return;
        (void)co_await pull_from_members(hub, shared.space, std::move(shared.people));
    }
}

}  // namespace velkarond::mailbox
