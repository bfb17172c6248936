/*
 * Answers questions about hosting from the live state and passes on one kind of notice. The free
 * functions read the hub, its mailbox and the stores of hosted people; HubHandlers forwards to
 * them for callers that hold the Handlers interface. told_waiting leads over to the hosted side:
 * it marks a device in told and wakes whoever waits on the state. Stores, budgets and notices
 * share the Hosted state, each with a mutex of its own.
 */
#include "velkarond/host/hosting_checks.hpp"

#include <algorithm>

#include "velkarond/host/hosting_state.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::hosting {

namespace hosting_checks {

constexpr std::uint64_t day_seconds = 86400;

// The hosted people whose stores list the token active.
std::vector<PersonId> holders_of(Hosted& hosted, const Token16& token) {
    std::vector<PersonId> out;
    std::lock_guard lock(hosted.mutex);
    for (const auto& [person, store] : hosted.stores)
        if (store.is_active(token)) out.push_back(person);
    return out;
}

// The hub is locked anew for the length of one call, so this object does not keep it alive; once
// it is gone the answers are empty, false or null and notices are dropped. The hosting:: prefix is
// needed, since the bare name would find the member itself.
class HubHandlers final : public Handlers {
  public:
    explicit HubHandlers(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}

    std::vector<Serving> serving() override {
        auto h = hub_.lock();
        return h ? hosting::serving(*h) : std::vector<Serving>{};
    }
    std::vector<Present> present_of(const Key32& person) override {
        auto h = hub_.lock();
        return h ? hosting::present_of(*h, person) : std::vector<Present>{};
    }
    std::optional<Serving> token_owner(const Token16& token) override {
        auto h = hub_.lock();
        return h ? hosting::token_owner(*h, token) : std::nullopt;
    }
    Budget relay_budget(const Key32& person, const Serving& hosting) override {
        auto h = hub_.lock();
        auto* hosted = h ? state(*h) : nullptr;
        return hosted ? hosting::relay_budget(*hosted, person, hosting) : nullptr;
    }
    bool hosts_me(const Key32& person) override {
        auto h = hub_.lock();
        return h && hosting::hosts_me(*h, person);
    }
    std::vector<MyHost> my_hosts() override {
        auto h = hub_.lock();
        return h ? hosting::my_hosts(*h) : std::vector<MyHost>{};
    }
    void told_waiting(const Key32& host, const Key32& peer_key) override {
        if (auto h = hub_.lock()) hosting::told_waiting(*h, host, peer_key);
    }
    void open_store(const Key32& person) override {
        if (auto h = hub_.lock()) hosting::open_store(*h, person);
    }
    std::shared_ptr<Hosted> hosted() override {
        auto h = hub_.lock();
        return h && h->mailbox ? h->mailbox->hosted : nullptr;
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

}  // namespace hosting_checks

bool is_hosted_token(daemon::Daemon& hub, const Token16& token) {
    // The device's own mailbox comes first: a token active there is not treated as a hosted one,
    // even if a store lists it too.
    if (!hub.mailbox || hub.mailbox->is_active(token)) return false;
    return !hosting_checks::holders_of(*hub.mailbox->hosted, token).empty();
}

std::optional<Serving> token_owner(daemon::Daemon& hub, const Token16& token) {
    if (!hub.mailbox || hub.mailbox->is_active(token)) return std::nullopt;
    const auto holders = hosting_checks::holders_of(*hub.mailbox->hosted, token);
    // A token two stores list names no hosting.
    if (holders.size() != 1) return std::nullopt;
    for (auto& s : serving(hub))
        if (s.person == holders.front() && s.live) return std::move(s);
    return std::nullopt;
}

std::vector<Present> present_of(daemon::Daemon& hub, const Key32& person) {
    if (!hub.net || !hub.net->presence) return {};
    return hub.net->presence->hosted_live(person);
}

Budget relay_budget(Hosted& hosted, const Key32& peer, const Serving& hosting) {
    // The relay service is what a grant relays under; an allowance in its
    // quota alone allows nothing.
    if (std::ranges::find(hosting.services, service::relay) == hosting.services.end()) return nullptr;
    if (!hosting.limits.relay_bytes) return nullptr;
    // Days count from the Unix epoch: 172799 / 86400 is day 1 and 172800 / 86400 is day 2. The
    // first call of a new day drops the older counters from the map, though a holder of the
    // pointer keeps its counter.
    const std::uint64_t day = hosted.unix_now() / hosting_checks::day_seconds;
    std::lock_guard lock(hosted.budgets_mutex);
    std::erase_if(hosted.relay_budgets, [&](const auto& entry) { return entry.first.second != day; });
    auto& budget = hosted.relay_budgets[{peer, day}];
    // The allowance sets the counter when it is created; later calls that day get the same
    // pointer, even if the grant's limit has changed. An allowance of 0 gives a counter at 0,
    // unlike a missing one, which gives null.
    if (!budget) budget = std::make_shared<std::atomic<std::uint64_t>>(*hosting.limits.relay_bytes);
    return budget;
}

bool hosts_me(daemon::Daemon& hub, const Key32& person) {
    return std::ranges::any_of(my_hosts(hub), [&](const MyHost& h) { return h.host == person; });
}

void told_waiting(daemon::Daemon& hub, const Key32& person, const Key32& device) {
    auto* hosted = state(hub);
    if (!hosted) return;
    const auto hosts = my_hosts(hub);
    // The person and the device have to match in one current host, so a notice from elsewhere
    // neither fills told nor wakes a pass.
    const bool known = std::ranges::any_of(hosts, [&](const MyHost& h) { return h.host == person && h.device == device; });
    if (!known) return;
    logger("velkarond::hosting").debug("{}'s device says an envelope waits", tag(person));
    {
        std::lock_guard lock(hosted->told_mutex);
        hosted->told.insert(device);
    }
    hosted->wake.notify_one();
}

// A hub not owned by a shared_ptr has an empty weak_from_this, and the interface would then answer
// as if the hub were gone.
std::shared_ptr<Handlers> handlers(daemon::Daemon& hub) {
    return std::make_shared<hosting_checks::HubHandlers>(hub.weak_from_this());
}

}  // namespace velkarond::hosting
