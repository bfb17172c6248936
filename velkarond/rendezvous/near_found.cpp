// Nearby sightings and new sessions.

#include "velkarond/rendezvous/near_found.hpp"

#include <algorithm>
#include <functional>

#include "encoding/text.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/near.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

namespace {

// The person's devices still to try where one was seen, and the guard that
// keeps one attempt per person and medium while they are tried.
struct Attempt {
    std::vector<Device> candidates;
    std::shared_ptr<void> going;
};

// What both media share: a trusted contact whose log is held, the devices
// heard of, none tried when all are present, the rate of tries and the
// guard. `listed_there` says whether the place is known for the person
// already, which makes the try free.
std::optional<Attempt> begin_attempt(daemon::Daemon& hub, const daemon::Key32& person, const Near& near,
                                     const std::function<bool(const Device&)>& present,
                                     const std::function<bool(const std::vector<Device>&)>& listed_there) {
    {
        auto core = hub.core();
        const auto contacts = presence::by_identity(*core);
        const auto it = contacts.find(person);
        if (it == contacts.end() || !it->second.trusted) return std::nullopt;
    }
    auto devices = devices_of(hub, person);
    if (!devices || devices->empty()) return std::nullopt;
    if (links_of(hub).heard) {
        for (const auto& d : *devices) links_of(hub).heard(d.device);
    }
    if (std::ranges::all_of(*devices, present)) return std::nullopt;
    const auto place = near.key();
    bool free = state::nearby_worked(hub, person, place);
    if (!free && listed_there) free = listed_there(*devices);
    if (!state::may_try_nearby(hub, person, near.medium(), place, free)) return std::nullopt;
    auto going = state::begin_nearby(hub, person, near.medium());
    if (!going) return std::nullopt;
    Attempt attempt{{}, std::move(*going)};
    for (auto& d : *devices) {
        if (!present(d)) attempt.candidates.push_back(std::move(d));
    }
    return attempt;
}

void found_there(daemon::Daemon& hub, const daemon::Key32& person, const Near& near, const Key32& device,
                 daemon::SessionRef session) {
    hub.sessions->on_session(std::move(session));
    state::nearby_worked_add(hub, person, near.key());
    state::nearby_step(hub, person, mark::succeeded, "their " + daemon::short_device(device) + ": found " + near.said());
    log().info("found {} {}", daemon::short_peer(person), near.said());
}

void none_answered(daemon::Daemon& hub, const daemon::Key32& person, const Near& near) {
    state::nearby_step(hub, person, mark::failed, "their tag seen " + near.said() + ": none of their devices answered");
}

}  // namespace

asio::awaitable<void> found_near(std::shared_ptr<daemon::Daemon> hub, daemon::Key32 person, SocketAddr at) {
    const Near near{at};
    const auto present = [&](const Device& d) { return reached(*hub, d.key.x25519()); };
    const auto listed_there = [&](const std::vector<Device>& devices) {
        const auto named = hub->book->lock()->at(at);
        return std::ranges::any_of(devices, [&](const Device& d) {
            return std::ranges::find(named, velkaron_encoding::text::hex(d.device)) != named.end();
        });
    };
    auto attempt = begin_attempt(*hub, person, near, present, listed_there);
    if (!attempt) co_return;
    for (const auto& d : attempt->candidates) {
        if (present(d)) continue;
        auto got = co_await connect_at(*hub, at, d.key);
        if (got) {
            found_there(*hub, person, near, d.device, std::move(*got));
            co_return;
        }
        log().debug("{} at {}: {}", daemon::short_peer(d.device), near.key(), got.error().display());
    }
    none_answered(*hub, person, near);
}

asio::awaitable<void> found_near(std::shared_ptr<daemon::Daemon> hub, daemon::Key32 person, bluetooth::Seen seen) {
    const Near near{seen.from};
    // Any open session counts here, one over Bluetooth included.
    const auto present = [&](const Device& d) { return hub->sessions->is_online(d.key.x25519()); };
    auto attempt = begin_attempt(*hub, person, near, present, {});
    if (!attempt) co_return;
    std::vector<bluetooth::Candidate> candidates;
    candidates.reserve(attempt->candidates.size());
    for (const auto& d : attempt->candidates) candidates.push_back(bluetooth::Candidate{d.device, d.key});
    auto dialled = co_await bluetooth::dial(hub, std::move(seen), std::move(candidates));
    if (!dialled) {
        log().debug("{} {}: {}", daemon::short_peer(person), near.said(), dialled.error());
        none_answered(*hub, person, near);
        co_return;
    }
    auto session = daemon::link_session(std::move(*dialled));
    // The candidate the session proves to be, else the one whose link key answered.
    const auto identity = session->peer_identity();
    auto who = std::ranges::find_if(attempt->candidates, [&](const Device& d) {
        return identity && identity->device_key == d.device;
    });
    if (who == attempt->candidates.end()) {
        who = std::ranges::find_if(attempt->candidates,
                                   [&](const Device& d) { return d.key.x25519() == session->peer_key(); });
    }
    const Key32 device = who != attempt->candidates.end() ? who->device : session->peer_key();
    found_there(*hub, person, near, device, std::move(session));
}

void bind_sightings(daemon::Daemon& hub) {
    bluetooth::state(hub).hooks.found_near = [weak = hub.weak_from_this()](const Key32& person,
                                                                          const bluetooth::Seen& seen) {
        auto h = weak.lock();
        if (!h) return;
        (void)h->runtime.spawn(found_near(h, person, seen));
    };
}

asio::awaitable<void> session_opened(std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef session) {
    if (!session || session->is_relayed()) co_return;
    co_await present(*hub, session);
    co_await ask(*hub, session);
}

}  // namespace velkarond::rendezvous
