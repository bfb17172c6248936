// Reaching people on demand and keeping them reached; who to stand by.

#include "velkarond/rendezvous/reach_people.hpp"

#include <algorithm>

#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

namespace {

using namespace std::chrono_literals;

// Starts reaches for people and decides which contacts and host devices deserve one. Reaches run
// as tasks on the hub's runtime, and the age of a person's last look, kept in the rendezvous
// state, holds back repeats: 5 s for a reach on demand, 30 s for the pass over the contacts. The
// due check repeats the pass's tests without starting anything, so a change to one belongs in the
// other too.
struct PersonPair {
    Key32 person{};
    Key32 space{};
};

bool trusted(const velkaron_space::account::ContactRecord& c) { return c.trusted && !c.refused; }

}  // namespace

asio::awaitable<bool> reach_now(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 space) {
    // No age means no look was recorded, so a reach starts. With a look 3 s old none starts and
    // nothing is waited for; the answer is just whether a session is open already.
    const auto age = state::look_age(*hub, person);
    if (!age || *age >= 5s) {
        auto task = hub->runtime.spawn(reach(hub, person, space));
        auto joined = task.join();
        (void)co_await velkaron_platform::timer::timeout(reach_now_limit, std::move(joined));
    }
    // The answer comes from the open sessions, not from the reach, so a session that came about in
    // another way counts and a reach that ran out of time may still give true.
    co_return !hub->sessions->sessions_of(person).empty();
}

asio::awaitable<void> reach_contacts(std::shared_ptr<daemon::Daemon> hub) {
    // Each candidate with its devices' (device key, link key), copied under
    // the core lock and checked after it.
    std::vector<std::pair<PersonPair, std::vector<std::pair<Key32, Key32>>>> candidates;
    {
        auto core = hub->core();
        for (const auto& c : core->contacts()) {
            if (!trusted(c)) continue;
            const auto* log = core->log_of(c.identity);
            if (!log || log->state()->frozen) continue;
            std::vector<std::pair<Key32, Key32>> devices;
            for (const auto& [key, info] : log->state()->keys) {
                // A device without a link key is left out, so it can never count as missing.
                if (info.link) devices.emplace_back(key, info.link->x25519());
            }
            candidates.push_back({{c.identity, c.relationship}, std::move(devices)});
        }
    }
    std::vector<PersonPair> pairs;
    for (const auto& [pair, devices] : candidates) {
        if (!state::in_use(*hub, pair.person)) continue;
        // One device is enough: with one online and another offline and due, the person is still
        // reached. An offline device that is not due does not count.
        const bool missing = std::ranges::any_of(devices, [&](const auto& d) {
            return !hub->sessions->is_online(d.second) && hub->unreadables.due(d.first, d.second);
        });
        if (missing) pairs.push_back(pair);
    }
    // This loop runs over a copy of the entries. Dropping one takes the table's lock and erases
    // from it, which a loop over the table itself could not allow.
    for (const auto& kept : state::host_sessions(*hub)) {
        const auto sessions = hub->sessions->sessions_of(kept.person);
        const bool relayed = std::ranges::any_of(sessions, [](const auto& s) { return s->is_relayed(); });
        const bool open = kept.session && !kept.session->is_closed();
        if (relayed && open) continue;
        state::drop_host_session(*hub, kept.host, kept.person, "no longer relaying");
    }
    for (const auto& p : pairs) {
        const auto age = state::look_age(*hub, p.person);
        // A look 29 s old skips the person; at 30 s a new reach starts.
        if (age && *age < 30s) continue;
        (void)hub->runtime.spawn(reach(hub, p.person, p.space));
    }
    co_return;
}

bool reach_contacts_due(daemon::Daemon& hub, const daemon::DialView& view) {
    if (!hub.rendezvous) return false;
    for (const auto& kept : state::host_sessions(hub)) {
        const auto sessions = hub.sessions->sessions_of(kept.person);
        const bool relayed = std::ranges::any_of(sessions, [](const auto& s) { return s->is_relayed(); });
        const bool open = kept.session && !kept.session->is_closed();
        // The exact opposite of the keep condition in reach_contacts, so a true here means that
        // pass has a host session to drop.
        if (!relayed || !open) return true;
    }
    for (const auto& c : view.contacts) {
        if (!c.trusted || c.refused || !c.devices || !state::in_use(hub, c.person)) continue;
        const bool missing = std::ranges::any_of(*c.devices, [&](const daemon::DialDevice& d) {
            const Key32 link = d.link.x25519();
            return !hub.sessions->is_online(link) && hub.unreadables.due(d.device, link);
        });
        if (!missing) continue;
        const auto age = state::look_age(hub, c.person);
        if (!age || *age >= 30s) return true;
    }
    return false;
}

std::vector<StandingEntry> standing(daemon::Daemon& hub) {
    // The core lock is held to the end, since the logs and reach entries are read throughout;
    // used_at is therefore called under it.
    auto core = hub.core();
    if (!core->identity || !core->mailboxes().empty()) return {};
    const auto used = state::used_at(hub);
    auto contacts = core->contacts();
    std::erase_if(contacts, [](const auto& c) { return !trusted(c); });
    // Latest use first, and contacts with no use last in their former order. With A used at 50, B
    // never and C at 90, the order becomes C, A, B.
    std::ranges::stable_sort(contacts, [&](const auto& a, const auto& b) {
        const auto ua = used.find(a.identity);
        const auto ub = used.find(b.identity);
        if (ua == used.end()) return false;
        if (ub == used.end()) return true;
        return ua->second > ub->second;
    });
    std::vector<StandingEntry> out;
    int counted = 0;
    for (const auto& c : contacts) {
        if (counted == 3) break;
        const auto* log = core->log_of(c.identity);
        if (!log) continue;
        const auto st = log->state();
        if (st->frozen) continue;
        std::vector<Key32> hosts;
        for (const auto& r : core->reach_of(c.relationship, c.identity)) hosts.push_back(r.host);
        bool gave = false;
        for (const auto& [key, info] : st->keys) {
            // Reach entries name hosts by link key, so the device's link key is compared, while
            // the entry given out carries its device key.
            if (info.link && std::ranges::find(hosts, info.link->x25519()) != hosts.end()) {
                out.push_back({key, *info.link});
                gave = true;
            }
        }
        // Only a contact that gave a device counts towards the three. One with two host devices
        // adds two entries but counts once, so the result can be longer than three.
        if (gave) ++counted;
    }
    return out;
}

}  // namespace velkarond::rendezvous
