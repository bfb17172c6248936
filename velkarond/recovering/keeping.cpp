// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/keeping.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <map>

#include "encoding/unhex.hpp"
#include "platform/timer.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/hand_over.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/recovering_log.hpp"
#include "velkarond/recovering/tending.hpp"

namespace velkarond::recovering {

namespace keeping {

using Clock = std::chrono::steady_clock;
using velkaron_encoding::text::unhex;

// The longest pause between two rounds; a change in either hub starts the next one earlier.
constexpr std::chrono::seconds ROUND{60};
// The pause after a failed hand-over, counted for each persona separately.
constexpr std::chrono::seconds RETRY{30};
// The limit for one device session, not for the whole sync.
constexpr std::chrono::seconds SYNC_LIMIT{10};
// How long the last reference to a stopped helper is waited for. Like the three above it passes
// through waited; only the poll step below is used as it stands.
constexpr std::chrono::seconds LET_GO{10};
constexpr std::chrono::milliseconds LET_GO_POLL{20};

// What one keep task knows for its whole life. Only weak references are
// kept across waits, so a helper stopped meanwhile can go with its lock.
struct Kept {
    std::weak_ptr<Daemon> hub;
    std::weak_ptr<Helper> helper;
    // Per persona, the last attempt that did not hand the end over.
    std::map<Key32, Clock::time_point> failed;
    // Set after the first call of restrict, whether it succeeded or not, so one keep task makes
    // that call at most once.
    bool held_back = false;
};

// The port of the instance's first bound address, else of its second.
std::optional<std::uint16_t> port_of(const Daemon& hub) {
    // keep_task records this port for kept_helper, which asks for it again when the helper has to
    // be started anew. With neither address bound there is no port to record.
    if (const auto& udp = hub.endpoint.udp_addr()) return udp->port;
    if (const auto& tcp = hub.endpoint.tcp_addr()) return tcp->port;
    return std::nullopt;
}

bool under_way(Daemon& hub) {
    // record_part holds RECOVERING through its whole load and save, so this waits for such a
    // change to end and does not read in the middle of it.
    auto held = daemon::lock(RECOVERING);
    return load(hub).has_value();
}

// The running helper, else one started again on the recorded port.
asio::awaitable<std::shared_ptr<Helper>> kept_helper(std::shared_ptr<Daemon> hub) {
    // This is the permit the other get-or-start takes as well, so the keep task and a recovery
    // cannot both start a helper. Unlike that one, no carry_loop is spawned here. Trouble is
    // logged and gives a null pointer, on which keep_task ends.
    auto permit = co_await STARTING.acquire();
    if (!permit) {
        log().warn("cannot start the recovery helper again: the recovery helper cannot start now");
        co_return nullptr;
    }
    {
        auto slot = daemon::lock(hub->helper_mutex);
        if (hub->recovery_helper) co_return hub->recovery_helper;
    }
    std::optional<std::uint16_t> port;
    if (const auto record = load_recovered(hub->paths); record && record->handing) port = record->handing->port;
    auto started = co_await helper::start(hub, port);
    if (!started) {
        log().warn("cannot start the recovery helper again: {}", started.error().message());
        co_return nullptr;
    }
    co_return *started;
}

// Stops the helper and removes its directory, unless a recovery under way
// needs it again.
asio::awaitable<void> drop_kept(std::shared_ptr<Daemon> hub, std::weak_ptr<Helper> going) {
    (void)update_recovered(hub->paths, change::DropHanding{});
    // The hand-over is dropped from the record before this check, so it is gone even when the
    // helper stays for a new recovery.
    if (under_way(*hub)) {
        log().debug("a recovery is under way again: the recovery helper stays for it");
        co_return;
    }
    // The order matters: stop the helper, wait until its last reference is gone and the
    // directory's lock with it, then remove the directory. The wait is bounded, and removal is
    // attempted even when the limit ran out first.
    co_await helper::stop(hub);
    // The helper's hub holds its directory's lock until its last handle goes.
    const auto until = Clock::now() + waited(*hub, LET_GO);
    while (!going.expired() && Clock::now() < until) co_await velkaron_platform::timer::sleep(LET_GO_POLL);
    helper::remove_left(*hub, kept(hub->paths));
}

// Carries the new root entries into the relationship space, then hands the
// space over; run inside the helper.
asio::awaitable<std::expected<bool, Error>> hand_to(std::shared_ptr<Daemon> there, Key32 space, Key32 identity,
                                                    Key32 persona, std::vector<Bytes> entries) {
    // Carrying comes first because hand_over asks whether a device holds every entry of the space;
    // entries added afterwards would not be covered by its answer. If carrying fails, nothing is
    // handed over.
    if (auto carried = guardians::carry(*there, space, identity, entries); !carried) {
        co_return std::expected<bool, Error>(std::unexpect, carried.error());
    }
    co_return co_await hand_over(std::move(there), persona, space);
}

// Goes once through the guardians still recorded. The record is loaded anew each round and the
// loop walks that copy, so the updates that drop a guardian on the way do not disturb it. One
// guardian's failure does not stop the others.
asio::awaitable<void> hand_round(Daemon& hub, Helper& helper, Kept& kept) {
    const auto record = load_recovered(hub.paths);
    if (!record || !record->handing) co_return;
    const auto identity = unhex<32>(record->handing->identity);
    const auto root = unhex<32>(record->handing->root);
    if (!identity || !root) {
        log().warn("what the recovery helper is kept for cannot be read: it goes");
        (void)update_recovered(hub.paths, change::DropHanding{});
        co_return;
    }
    const auto entries = new_root_entries(hub, *root);
    for (const auto& guardian : record->handing->guardians) {
        const auto persona = guardian.persona_id();
        const auto space = guardian.space_id();
        // Without a readable key the guardian can neither be reached nor dropped by key, so it is
        // dropped by the text as recorded.
        if (!persona || !space) {
            (void)update_recovered(hub.paths, change::DropGuardianText{guardian.persona});
            continue;
        }
        // The guardian's own devices are in touch and learn of this device directly.
        if (const auto person = guardian.person_id(); person && !sessions_with(hub, *person).empty()) {
            (void)update_recovered(hub.paths, change::DropGuardian{*persona});
            continue;
        }
        // No session is not a failed attempt: nothing is noted in failed, so the guardian is tried
        // in the first round that finds it connected.
        if (sessions_with(*helper.hub, *persona).empty()) continue;
        // Rounds also start on changes, which can come in quick succession. If the pause is 30
        // seconds, a round 10 seconds after a failure passes this guardian over and one after 40
        // seconds tries it again.
        if (const auto last = kept.failed.find(*persona);
            last != kept.failed.end() && Clock::now() - last->second < waited(hub, RETRY)) {
            continue;
        }
        // entries is copied into the call, as the next guardians in the loop need it too.
        auto call = helper.on([space = *space, identity = *identity, persona = *persona, entries](auto there) {
            return hand_to(std::move(there), space, identity, persona, entries);
        });
        auto result = co_await std::move(call);
        if (!result) {
            log().debug("handing the recovery's end to a guardian: {}", result.error().message());
            kept.failed[*persona] = Clock::now();
        } else if (*result) {
            log().info("a guardian who confirmed now knows this device");
            kept.failed.erase(*persona);
            (void)update_recovered(hub.paths, change::DropGuardian{*persona});
        } else {
            // The call went through but no device of the persona holds the whole space yet; this
            // waits out the same pause as an error, and the guardian stays recorded.
            kept.failed[*persona] = Clock::now();
        }
    }
}

// One round; false when the task ends.
asio::awaitable<bool> keep_handing(std::shared_ptr<Daemon> hub, std::shared_ptr<Helper> helper, Kept& kept) {
    {
        // Ends the task when the helper was stopped or replaced. The mutex is released before the
        // first wait below.
        auto slot = daemon::lock(hub->helper_mutex);
        if (hub->recovery_helper != helper) co_return false;
    }
    if (hub->stopping.get()) co_return false;
    (void)let_go_removed(*hub);
    // The qualified name is needed because the parameter kept hides the function.
    if (!recovering::kept(hub->paths)) {
        log().info("nobody who confirmed is waited for: the recovery helper goes");
        std::weak_ptr<Helper> going = helper;
        // This was the strong reference keep_task moved in. Kept here, it would stop going from
        // expiring, and drop_kept would wait out its whole limit.
        helper.reset();
        co_await drop_kept(hub, std::move(going));
        co_return false;
    }
    const bool identity = hub->core()->identity.has_value();
    // restrict cancels invitations and drops the copies given back, so it is put off while a
    // recovery is under way. held_back stays false in that case, and a later round makes the call.
    if (identity && !kept.held_back && !under_way(*hub)) {
        auto call = helper->on([](auto there) { return restrict(std::move(there)); });
        if (auto held = co_await std::move(call); !held) {
            log().warn("cannot hold the kept recovery helper back: {}", held.error().message());
        }
        kept.held_back = true;
    }
    if (identity) co_await hand_round(*hub, *helper, kept);
    co_return true;
}

// Sleeps until the round's wait ran out or either hub changed; false on
// the hub's stop.
asio::awaitable<bool> next_round(Duration wait, velkaron_platform::watch::Receiver<std::uint64_t>& changes,
                                 velkaron_platform::watch::Receiver<std::uint64_t>& helper_changes,
                                 velkaron_platform::watch::Receiver<bool>& stop) {
    using namespace asio::experimental::awaitable_operators;
    const auto stopped = [](bool stopping) { return stopping; };
    auto stopping = stop.wait_for(stopped);
    // The first of the four to finish ends the wait. Its index follows the order written here: 0
    // for the timer, 1 and 2 for the hubs' changes, 3 for the stop. Reordering them would break
    // the test below.
    auto woke = co_await (velkaron_platform::timer::sleep(wait) || changes.changed() || helper_changes.changed() ||
                          std::move(stopping));
    co_return woke.index() != 3;
}

asio::awaitable<void> keep_task(std::shared_ptr<Daemon> hub) {
    auto helper = co_await kept_helper(hub);
    if (!helper) co_return;
    (void)update_recovered(hub->paths, change::SetPort{port_of(*helper->hub)});
    // One keep task for one helper: a later one has done its part now.
    if (helper->once_done.exchange(true)) co_return;
    log().info("the recovery helper is kept for the guardians who have not heard of this device");
    // All three subscriptions are made once, while the strong references are still there, and
    // serve every round of the task.
    auto changes = hub->changes.subscribe();
    auto helper_changes = helper->hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    Kept kept{hub, helper, {}, false};
    const Duration wait = waited(*hub, ROUND);
    // From here on only the weak references in kept remain between rounds; otherwise this task
    // would itself keep the hub and the helper alive.
    helper.reset();
    hub.reset();
    for (;;) {
        {
            auto here = kept.hub.lock();
            auto there = kept.helper.lock();
            if (!here || !there) co_return;
            // Both references are moved in, so keep_handing holds the only ones this task has and
            // can let the helper go before it waits for it.
            if (!co_await keep_handing(std::move(here), std::move(there), kept)) co_return;
        }
        if (!co_await next_round(wait, changes, helper_changes, stop)) co_return;
    }
}

asio::awaitable<void> sync_task(std::shared_ptr<Daemon> hub, Key32 person, Key32 space) {
    for (const auto& session : sessions_with(*hub, person)) {
        // The sessions are served one after another, each with its own limit, so a silent device
        // delays the next but does not block it for good. The outer result tells of the timeout,
        // the inner one of the sync; either failure is only logged.
        auto synced = co_await velkaron_platform::timer::timeout(waited(*hub, SYNC_LIMIT),
                                                                 net::reconcile(hub, session, space));
        if (!synced || !*synced) log().debug("a guardian's device did not sync the recovery");
    }
}

}  // namespace keeping

asio::awaitable<void> drop_kept(std::shared_ptr<daemon::Daemon> hub) {
    std::weak_ptr<helper::Helper> going;
    {
        auto slot = daemon::lock(hub->helper_mutex);
        // Only a weak reference is taken, so this call does not keep the helper alive. An empty
        // slot gives one that has already expired, and the wait for it ends at once.
        going = hub->recovery_helper;
    }
    co_await keeping::drop_kept(std::move(hub), std::move(going));
}

void keep(std::shared_ptr<daemon::Daemon> hub) {
    // Taken before hub is moved into the task, which leaves the pointer here null.
    auto& runtime = hub->runtime;
    (void)runtime.spawn([hub = std::move(hub)]() { return keeping::keep_task(hub); });
}

asio::awaitable<std::expected<void, Error>> restrict(std::shared_ptr<daemon::Daemon> helper_hub) {
    // If cancelling fails, the error is returned and no copy is dropped.
    if (auto cancelled = contacts::cancel_outstanding(*helper_hub); !cancelled) co_return cancelled;
    auto core = helper_hub->core();
    // The guardians are collected first, so the walk over the contacts is over before copies are
    // dropped from the same core.
    std::vector<Key32> guardians_here;
    for (const auto& c : core->contacts()) {
        // Any marker will do here, whoever it names, since the copies go for all guardians.
        if (c.marker) guardians_here.push_back(c.identity);
    }
    // Every copy a guardian gave back goes, not only the first of each.
    core->held_one = 0;
    for (const auto& guardian : guardians_here) {
        for (const auto& space : core->held_taken(guardian)) core->drop_held(space);
    }
    co_return std::expected<void, Error>{};
}

void sync_with(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 space) {
    auto& runtime = hub->runtime;
    (void)runtime.spawn([hub = std::move(hub), person, space]() { return keeping::sync_task(hub, person, space); });
}

}  // namespace velkarond::recovering
