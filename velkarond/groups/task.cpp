// The groups task.

#include "velkarond/groups/task.hpp"

#include "sync/set.hpp"
#include "velkarond/groups/log.hpp"
#include "velkarond/hub/after_changes.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/peers/sessions.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace groups_task {

constexpr std::chrono::milliseconds BURST{200};

// One pass: the offered groups fetched.
asio::awaitable<void> pass(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<LastAsked> asked) {
    (void)co_await fetch_offered(std::move(hub), std::move(asked));
}

}  // namespace groups_task

// The check and the store happen under one lock, so two callers cannot both be told yes for the
// same label. A label asked at 0 s is refused at 9.9 s and allowed at 10 s; a refusal leaves the
// stored time as it was.
bool LastAsked::ask(const Key32& label, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::erase_if(at_, [&](const auto& kv) { return now - kv.second >= AGAIN; });
    if (at_.contains(label)) return false;
    at_[label] = now;
    return true;
}

std::size_t LastAsked::size() const {
    std::lock_guard lock(mutex_);
    return at_.size();
}

std::vector<OfferedFetch> offered_fetches(const core::Core& core) {
    std::vector<OfferedFetch> out;
    const auto me = me_of(core);
    for (const auto& c : core.contacts()) {
        if (c.refused) continue;
        for (const auto& o : core.offers_from(c.identity)) {
            if (!full_space(core, o.space)) out.push_back({o.space, c.identity});
        }
        // When no identity is loaded, me is empty and equals no person, so only the logs already
        // held are skipped.
        for (const auto& person : core.offer_logs(c.identity)) {
            if (person == me || core.others.contains(person)) continue;
            out.push_back({velkaron_sync::identity_log_label(person), c.identity});
        }
    }
    return out;
}

asio::awaitable<std::vector<OfferedFetch>> fetch_offered(std::shared_ptr<daemon::Daemon> hub,
                                                           std::shared_ptr<LastAsked> asked) {
    std::vector<OfferedFetch> work;
    {
        // The list is copied out and the core let go before the first await, so no reconcile runs
        // with the core held.
        auto core = hub->core();
        work = offered_fetches(*core);
    }
    std::vector<OfferedFetch> done;
    for (const auto& item : work) {
        // Keyed by label alone: when two contacts offer the same group, the first in the list is
        // asked and the second is passed over until the 10 s are up.
        if (!asked->ask(item.label)) continue;
        done.push_back(item);
        if (!hub->sessions) continue;
        for (auto& session : hub->sessions->sessions_of(item.contact)) {
            auto got = co_await net::reconcile(hub, std::move(session), item.label);
            // A failed session is logged and the next one still tried.
            if (!got) log().debug("fetching an offered group: {}", got.error().message());
        }
    }
    co_return done;
}

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    auto asked = std::make_shared<LastAsked>();
    // The task holds the hub weakly, so waiting for changes does not keep the daemon alive. The
    // one LastAsked is shared by every pass, which is what makes the 10 s hold between passes.
    hub->runtime.spawn([weak = std::weak_ptr(hub), asked] {
        return daemon::after_changes(
            weak, [] { return groups_task::BURST; },
            [asked](std::shared_ptr<daemon::Daemon> h) { return groups_task::pass(std::move(h), asked); });
    });
}

}  // namespace velkarond::groups
