// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/groups/reach_settings.hpp"

#include <string>
#include <utility>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

// The reference is taken by value because the coroutine's frame must own it across the awaits; the
// hub is only referred to and has to outlive the call.
asio::awaitable<Result<ReachSet>> set_reach(daemon::Daemon& hub, Ref group, bool share) {
    const auto found = joined_ref(hub, group);
    if (!found) co_return std::unexpected(found.error());
    if (share) {
        const auto shared = co_await mailbox::share_reach(hub, found->id);
        if (!shared) co_return std::unexpected(shared.error());
        if (*shared == mailbox::ShareOutcome::NoHost) {
            co_return std::unexpected(Error("you have no always-on device, so there is nothing to share with " +
                                            found->name +
                                            ". Nothing was changed, and nothing is kept for later: say so again "
                                            "once you have one"));
        }
        hub.bump();
        // NoHost has returned above, so whatever is not Named is a yes kept for later, and exactly
        // one of the two flags is set.
        const bool named = *shared == mailbox::ShareOutcome::Named;
        co_return ReachSet{.shared = named, .waiting = !named};
    }
    const auto said = co_await mailbox::say_reach(hub, found->id, false);
    if (!said) co_return std::unexpected(said.error());
    // The kept yes is dropped only after the no went through; a failed no returns earlier and
    // leaves it in place.
    hub.core()->set_kept_yes(found->id, std::nullopt);
    hub.bump();
    co_return ReachSet{};
}

asio::awaitable<Result<bool>> no_host(daemon::Daemon& hub, Ref group, std::string host) {
    const auto found = joined_ref(hub, group);
    if (!found) co_return std::unexpected(found.error());
    // The host's name is turned into a key before anything is awaited, so an unknown name changes
    // nothing. The counter is raised even when the list did not name the host.
    const auto key = mailbox::host_by_name(hub, host);
    if (!key) co_return std::unexpected(key.error());
    const auto taken = co_await mailbox::take_out_host(hub, found->id, *key);
    if (!taken) co_return std::unexpected(taken.error());
    hub.bump();
    co_return *taken;
}

}  // namespace velkarond::groups
