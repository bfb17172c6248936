// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/decide.hpp"

#include <limits>
#include <utility>

#include "velkarond/guardians/answer.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/cautions.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

using velkaron_identity::entry::IdentityOp;
using velkaron_interface::table::GuardingReply;

// The end itself already counts as over: with end and now both 5000 there is no refusal.
std::optional<Error> wait_refusal(std::optional<std::uint64_t> end, std::uint64_t now, bool objected) {
    // A missing end becomes the largest possible time, so a recovery without a known start is
    // refused and not let through.
    const std::uint64_t until = end.value_or(std::numeric_limits<std::uint64_t>::max());
    if (now >= until) return std::nullopt;
    const std::uint64_t left_ms = until - now;
    // Rounded up, so the text never promises zero seconds while a wait remains: 1 ms left gives 1
    // s, 1500 ms gives 2 s, 2000 ms stays 2 s.
    const std::uint64_t left_s = left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
    std::string text = "the wait is not over: you can confirm in " + delay_text(left_s);
    if (objected) text += " (twice the delay: one of their devices objected)";
    return Error(std::move(text));
}

asio::awaitable<std::expected<GuardingReply, Error>> endorse(std::shared_ptr<daemon::Daemon> hub,
                                                             velkaron_interface::Ref who, std::string fingerprint,
                                                             bool understood) {
    auto g = find_guarded_ref(*hub, who);
    if (!g) co_return std::unexpected(std::move(g.error()));
    if (auto heed = heeded(g->name, understood); !heed) co_return std::unexpected(std::move(heed.error()));
    auto w = find_wanted(*hub, *g, fingerprint);
    if (!w) co_return std::unexpected(std::move(w.error()));
    // If this persona has endorsed already, no second entry is written and the call still succeeds
    // with the current list.
    if (!w->endorsed.contains(g->persona.second)) {
        const Key32 decision = w->recovery.entry;
        auto acted = co_await act(decision, hub, *g, IdentityOp::endorse(decision, g->position, g->salt));
        if (!acted) co_return std::unexpected(std::move(acted.error()));
    }
    observe(*hub);
    co_return list(*hub);
}

// Runs its checks from the outside in: the person, the heeded warning, the recovery, enough
// endorsements, the wait, the chain and the share. The share is sealed only after all of them
// pass.
asio::awaitable<std::expected<GuardingReply, Error>> confirm(std::shared_ptr<daemon::Daemon> hub,
                                                             velkaron_interface::Ref who, std::string fingerprint,
                                                             bool understood) {
    auto g = find_guarded_ref(*hub, who);
    if (!g) co_return std::unexpected(std::move(g.error()));
    if (auto heed = heeded(g->name, understood); !heed) co_return std::unexpected(std::move(heed.error()));
    // Syncing and observing come before the lookup, so that the endorsements, objections and seen
    // times tested below include what these two brought in.
    co_await sync_own_log(hub);
    observe(*hub);
    auto w = find_wanted(*hub, *g, fingerprint);
    if (!w) co_return std::unexpected(std::move(w.error()));
    // Tested before the threshold and the wait, so repeating a finished confirm returns the list
    // and no refusal.
    if (w->confirmed.contains(g->persona.second)) co_return list(*hub);
    const auto guardians = g->policy.commitments.size();
    // With 2 endorsements from 5 guardians and a threshold of 3, the text reads "2 of 5" and says
    // it waits for 3.
    if (w->endorsed.size() < g->policy.threshold) {
        co_return std::unexpected(Error(std::to_string(w->endorsed.size()) + " of " + std::to_string(guardians) +
                                        " guardians have endorsed this recovery; it waits for " +
                                        std::to_string(g->policy.threshold)));
    }
    const Seen seen = load_seen(*hub);
    if (auto waiting = wait_refusal(confirm_from(seen.first, *g, *w), now_or_zero(), w->objected)) {
        co_return std::unexpected(std::move(*waiting));
    }
    if (auto chain = check_chain(*hub, *g, w->recovery); !chain) co_return std::unexpected(std::move(chain.error()));
    // Needed for confirming alone: endorse does not look at the share.
    if (!g->share) co_return std::unexpected(Error("this policy gave you no share"));
    // Declared outside the block so the sealed share outlives the core handle, which must be
    // released before the coroutine suspends in act.
    std::optional<velkaron_identity::guardians::Sealed> sealed;
    {
        auto core = hub->core();
        const IdentityLog* log = other_log(*core, g->person);
        if (!log) co_return std::unexpected(Error("their log is not here"));
        auto made = velkaron_identity::guardians::seal_share(*log, w->recovery, *g->share);
        if (!made) co_return std::unexpected(Error(made.error().message()));
        sealed = std::move(*made);
    }
    const Key32 decision = w->recovery.entry;
    auto acted = co_await act(decision, hub, *g, IdentityOp::confirm(decision, g->position, g->salt, std::move(sealed)));
    if (!acted) co_return std::unexpected(std::move(acted.error()));
    co_return list(*hub);
}

}  // namespace velkarond::guardians
