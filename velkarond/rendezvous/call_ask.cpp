// Presenting to helpers, asking them, and the asking pace.

#include "velkarond/rendezvous/call_ask.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/peers/placement.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::rendezvous {

std::vector<daemon::SessionRef> own_helpers(daemon::Daemon& hub) {
    std::vector<daemon::SessionRef> out;
    for (auto& s : hub.sessions->own_sessions()) {
        if (!s->is_relayed()) out.push_back(std::move(s));
    }
    // `my_hosts` is a hook that may not be set; the helpers are then this person's own devices
    // alone.
    if (!links_of(hub).my_hosts) return out;
    for (const auto& host : links_of(hub).my_hosts()) {
        auto s = hub.sessions->session(host);
        if (!s || s->is_relayed()) continue;
        const auto key = s->peer_key();
        // A host that is also one of this person's devices is already in the list, and would
        // otherwise be asked twice in one pass.
        if (std::ranges::any_of(out, [&](const auto& o) { return o->peer_key() == key; })) continue;
        out.push_back(std::move(s));
    }
    return out;
}

std::map<Key32, std::pair<Key32, HybridPublicKey>> wanted(daemon::Daemon& hub) {
    // Copied out inside the block so that the core lock is released before the sessions are
    // consulted below.
    std::vector<std::pair<Key32, HybridPublicKey>> devices;
    {
        auto core = hub.core();
        if (!core->identity) return {};
        const auto own = hub.keys->signing->public_key();
        const auto st = core->identity->log.state();
        for (const auto& [key, info] : st->keys) {
            if (key != own && info.link) devices.emplace_back(key, *info.link);
        }
    }
    std::map<Key32, std::pair<Key32, HybridPublicKey>> out;
    for (auto& [key, hybrid] : devices) {
        const Key32 link = hybrid.x25519();
        if (hub.sessions->is_direct_ip(link)) continue;
        // Keyed by link key because helpers report devices by it; the signing key travels in the
        // value. Should two devices carry the same link key, the first one stays.
        out.emplace(link, std::pair{key, std::move(hybrid)});
    }
    return out;
}

// The pair returned is a copy, since `log` may be used only while `core` is held.
std::optional<std::pair<Key32, HybridPublicKey>> contact_device(daemon::Daemon& hub, const Key32& person,
                                                                const Key32& link) {
    auto core = hub.core();
    const auto* log = core->log_of(person);
    if (!log) return std::nullopt;
    const auto st = log->state();
    if (!st || st->frozen) return std::nullopt;
    for (const auto& [key, info] : st->keys) {
        if (info.link && info.link->x25519() == link) return std::pair{key, *info.link};
    }
    return std::nullopt;
}

std::string own_label(daemon::Daemon& hub, const daemon::PeerSession& session) {
    std::optional<Key32> device;
    // The core lock is a temporary that ends with this statement, so `device_name` below is called
    // without it.
    if (const auto fingerprint = session.link_fingerprint()) device = hub.core()->is_own_device(*fingerprint);
    return device ? daemon::device_name(hub, *device) : daemon::short_peer(session.peer_key());
}

std::string addr_list(const std::vector<SocketAddr>& addresses) {
    if (addresses.empty()) return "no address";
    std::string out;
    for (const auto& a : addresses) {
        if (!out.empty()) out += ", ";
        out += socket_addr_text(a);
    }
    return out;
}

// Sends two things: this device's addresses, whose answer is awaited, and then a notice of other
// devices' addresses, which is not. The notice goes out even when the first request failed or was
// refused.
asio::awaitable<void> present(daemon::Daemon& hub, daemon::SessionRef helper) {
    const auto label = daemon::short_peer(helper->peer_key());
    const auto addresses = local_addresses(hub);
    auto request = present_request(addresses);
    // Noted before the call is awaited, so a failed or refused presentation counts too, and
    // `ask_helpers` leaves this helper alone for the next 120 s.
    state::presented_now(hub, helper->peer_key());
    auto answer = co_await call(service::rendezvous, helper, std::move(request));
    if (!answer) {
        log().debug("presenting to {}: {}", label, answer.error().message());
    } else if (const auto op = answer->opt_uint(0); !op || *op != 1u) {
        log().debug("{} refused", label);
    }
    auto shared = hub.book->addresses_to_share(hub);
    // Cut to `max_heard` entries; those beyond it are left out of this notice.
    if (shared.size() > max_heard) shared.resize(max_heard);
    std::vector<Heard> heard;
    heard.reserve(shared.size());
    for (auto& [device, addresses] : shared) heard.push_back(Heard{device, std::move(addresses)});
    tell_device(hub.runtime, service::rendezvous, std::move(helper), heard_notice(heard));
}

asio::awaitable<void> ask(daemon::Daemon& hub, daemon::SessionRef helper) {
    // Worked out before the call, so the answer is matched against what was wanted when the
    // question was sent.
    auto w = wanted(hub);
    if (w.empty()) co_return;
    const auto own = hub.keys->signing->public_key();
    auto answer = co_await call(service::rendezvous, helper, connect_request(own, std::nullopt));
    if (!answer) {
        log().debug("asking {}: {}", daemon::short_peer(helper->peer_key()), answer.error().message());
        co_return;
    }
    // Each record names at most one meeting; a hostile helper's long list
    // is read only as far as a heard list is.
    for (const auto& found : read_found_list(answer->get(1))) {
        // A key that is not in the wanted map is skipped, so a helper's answer leads only to
        // meetings with this person's own devices.
        const auto it = w.find(found.key);
        if (it == w.end()) continue;
        // The meeting runs in its own task and can outlast this call, so it gets a shared hold of
        // the daemon and copies of the keys, not references into `w`.
        auto hub_ref = hub.shared_from_this();
        auto device = it->second.first;
        auto key = it->second.second;
        auto addresses = all_addresses(found);
        (void)hub.runtime.spawn([hub_ref, device, key, addresses]() -> asio::awaitable<void> {
            co_await meet(*hub_ref, device, key, addresses);
        });
    }
}

// Presents first and asks second, each at its own pace. `hub->rendezvous` must be set, which
// `ask_helpers_due` tests before it can return true.
asio::awaitable<void> ask_helpers(std::shared_ptr<daemon::Daemon> hub) {
    for (auto& s : hub->sessions->own_sessions()) {
        if (s->is_relayed()) continue;
        const auto at = state::presented_at(*hub, s->peer_key());
        // A helper presented to 119 s ago is skipped; at 120 s it is presented to again.
        if (at && hub->rendezvous->clock().mono() - *at < present_again) continue;
        co_await present(*hub, s);
    }
    const auto w = wanted(*hub);
    if (w.empty()) co_return;
    // One wanted device offline puts the whole pass on the 10 s pace. A wanted device can still be
    // online, since the map leaves out only those with a direct IP session.
    const bool offline =
        std::ranges::any_of(w, [&](const auto& entry) { return !hub->sessions->is_online(entry.first); });
    if (!state::ask_due(*hub, offline ? std::chrono::seconds(ask_offline) : std::chrono::seconds(ask_online))) {
        co_return;
    }
    // Helpers are asked one after another, so a silent one delays the next by up to 5 s. `ask`
    // works out the wanted devices afresh each time, so one reached directly meanwhile is no
    // longer asked for.
    for (auto& s : own_helpers(*hub)) co_await ask(*hub, s);
}

// Makes the same decisions as `ask_helpers` but starts nothing and sends nothing. A change to the
// pace or the conditions in one must be made in the other, or passes are missed or started for
// nothing.
bool ask_helpers_due(daemon::Daemon& hub, std::span<const daemon::DialDevice> own) {
    if (!hub.rendezvous) return false;
    const auto now = hub.rendezvous->clock().mono();
    for (const auto& s : hub.sessions->own_sessions()) {
        if (s->is_relayed()) continue;
        const auto at = state::presented_at(hub, s->peer_key());
        // One helper due for presenting is enough, whether or not there is a device to ask about.
        if (!at || now - *at >= present_again) return true;
    }
    // The wanted devices, as `wanted` finds them.
    bool wanted = false;
    bool offline = false;
    for (const auto& d : own) {
        const Key32 link = d.link.x25519();
        if (hub.sessions->is_direct_ip(link)) continue;
        wanted = true;
        offline = offline || !hub.sessions->is_online(link);
    }
    if (!wanted) return false;
    const auto last = state::asked_at(hub);
    const Duration interval = offline ? Duration(ask_offline) : Duration(ask_online);
    // If the last asking was 30 s ago, another is due with a wanted device offline (10 s) but not
    // with all online (60 s). With no asking yet, it is due at once.
    return !last || now - *last >= interval;
}

}  // namespace velkarond::rendezvous
