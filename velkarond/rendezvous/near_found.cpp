// Nearby sightings and new sessions.

#include "velkarond/rendezvous/near_found.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

namespace {

// The local network's medium number.
constexpr std::uint8_t local_network = 0;

spdlog::logger& log() { return logger("velkarond::rendezvous"); }

}  // namespace

asio::awaitable<void> found_near(std::shared_ptr<daemon::Daemon> hub, daemon::Key32 person, SocketAddr at) {
    {
        auto core = hub->core();
        const auto contacts = presence::by_identity(*core);
        const auto it = contacts.find(person);
        if (it == contacts.end() || !it->second.trusted) co_return;
    }
    const auto devices = devices_of(*hub, person);
    if (!devices || devices->empty()) co_return;
    if (links_of(*hub).heard) {
        for (const auto& d : *devices) links_of(*hub).heard(d.device);
    }
    if (std::ranges::all_of(*devices, [&](const Device& d) { return reached(*hub, d.key.x25519()); })) co_return;
    const auto place = socket_addr_text(at);
    const auto said = "on the local network at " + place;
    bool free = state::nearby_worked(*hub, person, place);
    if (!free) {
        const auto named = hub->book->lock()->at(at);
        free = std::ranges::any_of(*devices, [&](const Device& d) {
            return std::ranges::find(named, velkaron_encoding::text::hex(d.device)) != named.end();
        });
    }
    if (!state::may_try_nearby(*hub, person, local_network, place, free)) co_return;
    auto going = state::begin_nearby(*hub, person, local_network);
    if (!going) co_return;
    for (const auto& d : *devices) {
        if (reached(*hub, d.key.x25519())) continue;
        auto got = co_await connect_at(*hub, at, d.key);
        if (got) {
            hub->sessions->on_session(*got);
            state::nearby_worked_add(*hub, person, place);
            state::nearby_step(*hub, person, mark::succeeded, "their " + daemon::short_device(d.device) + ": found " + said);
            log().info("found {} {}", daemon::short_peer(person), said);
            co_return;
        }
        log().debug("{} at {}: {}", daemon::short_peer(d.device), place, got.error().display());
    }
    state::nearby_step(*hub, person, mark::failed, "their tag seen " + said + ": none of their devices answered");
}

asio::awaitable<void> session_opened(std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef session) {
    if (!session || session->is_relayed()) co_return;
    co_await present(*hub, session);
    co_await ask(*hub, session);
}

}  // namespace velkarond::rendezvous
