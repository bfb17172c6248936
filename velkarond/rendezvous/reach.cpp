// Reaching a person: own devices, hosts, known paths, then a sweep.

#include "velkarond/rendezvous/reach.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/mailbox/own_hosts.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/host_session.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::rendezvous {

namespace {

using velkaron_space::relationship::Reach;

std::string plural_of(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The found records of a connect answer, at most 64; none for a refusal.
std::optional<std::vector<Found>> found_list(const Record& answer) {
    const auto op = answer.opt_uint(0);
    if (!op || *op != 2u) return std::nullopt;
    return read_found_list(answer.get(1));
}

// What a host's answer without found records says, for the trail: a
// refusal is no empty list.
std::string refusal(const Record& answer) {
    const auto op = answer.opt_uint(0);
    if (!op || *op != 0u) return "it answered without a list of devices";
    const auto field = answer.opt_uint(1);
    const std::uint64_t why = field && *field ? **field : 0;
    if (why == code::not_allowed) return "it refused the token";
    if (why == code::not_now) return "it refused: asked again within a second";
    return "it refused (error " + std::to_string(why) + ")";
}

// The helper's session, or the newer one with the same device that replaced
// it while a punch ran (when both ends dial at once the link keeps the
// newer): a relay asked on the replaced one fails for no fault of theirs.
daemon::SessionRef live_helper(daemon::Daemon& hub, const daemon::SessionRef& helper) {
    if (!helper->is_closed()) return helper;
    auto newer = hub.sessions->session(helper->peer_key());
    return newer && !newer->is_relayed() ? newer : helper;
}

asio::awaitable<void> try_found(daemon::Daemon& hub, const Key32& person, const Found& found, const Device& device,
                                const Via& via) {
    const auto addresses = all_addresses(found);
    const auto label = daemon::short_device(device.device);
    co_await punch(addresses, hub, device.key);
    if (reached(hub, device.key.x25519())) {
        state::step(hub, person, mark::succeeded, "their " + label + ": reached directly, tried " + addr_list(addresses));
        co_return;
    }
    state::step(hub, person, mark::failed, "their " + label + ": no answer directly at " + addr_list(addresses));
    auto request = relay_request(via.token, device.device);
    auto relayed = co_await relay(hub, live_helper(hub, via.session), device.device, device.key, std::move(request));
    if (relayed) {
        state::step(hub, person, mark::succeeded, "their " + label + ": relayed through " + via.label);
    } else {
        state::step(hub, person, mark::failed,
                    "their " + label + ": relay through " + via.label + ": " + relayed.error().message());
        log().debug("relaying to {}: {}", daemon::short_peer(device.device), relayed.error().message());
    }
}

// The device the record names, when it is one of the person's.
std::optional<Device> device_named(daemon::Daemon& hub, const Key32& person, const Key32& link) {
    auto d = contact_device(hub, person, link);
    if (!d) return std::nullopt;
    return Device{d->first, std::move(d->second)};
}

asio::awaitable<void> through_helpers(daemon::Daemon& hub, const Key32& person) {
    const auto devices = devices_of(hub, person).value_or(std::vector<Device>{});
    if (std::ranges::all_of(devices, [&](const Device& d) { return reached(hub, d.key.x25519()); })) {
        state::step(hub, person, mark::succeeded, "every device of theirs reached already");
        co_return;
    }
    std::vector<daemon::SessionRef> helpers;
    for (auto& s : hub.sessions->own_sessions()) {
        if (!s->is_relayed()) helpers.push_back(std::move(s));
    }
    if (helpers.empty()) {
        state::step(hub, person, mark::note, "no other device of yours to ask: none has a direct session here");
        co_return;
    }
    const auto own = hub.keys->signing->public_key();
    for (auto& helper : helpers) {
        const auto label = own_label(hub, *helper);
        auto request = connect_request(own, person);
        auto answer = co_await call(service::rendezvous, helper, std::move(request));
        if (!answer) {
            state::step(hub, person, mark::failed, "asked your " + label + ": " + answer.error().message());
            log().debug("asking {} for {}: {}", daemon::short_peer(helper->peer_key()), daemon::short_peer(person),
                        answer.error().message());
            continue;
        }
        const auto found = found_list(*answer);
        if (!found) {
            state::step(hub, person, mark::failed, "asked your " + label + ": it refused");
            continue;
        }
        state::step(hub, person, found->empty() ? mark::failed : mark::succeeded,
                    "asked your " + label + ": in touch with " + std::to_string(found->size()) + " of their devices");
        for (const auto& f : *found) {
            const auto device = device_named(hub, person, f.key);
            if (!device) continue;
            if (links_of(hub).heard) links_of(hub).heard(device->device);
            if (reached(hub, f.key)) continue;
            co_await try_found(hub, person, f, *device, Via{helper, label, std::nullopt});
        }
    }
}

asio::awaitable<void> through_host(daemon::Daemon& hub, const Key32& person,
                                   const std::vector<std::pair<Reach, SocketAddr>>& pairs) {
    for (const auto& [record, addr] : pairs) {
        if (all_reached(hub, person)) co_return;
        const auto at = socket_addr_text(addr);
        if (const auto device = device_named(hub, person, record.host); device && !reached(hub, record.host)) {
            auto got = co_await connect_at(hub, addr, device->key);
            if (got) {
                hub.sessions->on_session(*got);
                state::step(hub, person, mark::succeeded, "their device at " + at + ", named as their host: reached");
            } else {
                state::step(hub, person, mark::failed,
                            "their device at " + at + ", named as their host: " + got.error().display());
            }
        }
        const auto failed = [&](const std::string& error) {
            state::step(hub, person, mark::failed, "their host at " + at + ": " + error);
            log().debug("looking for {} at {}: {}", daemon::short_peer(person), at, error);
        };
        auto session = co_await host_session(hub, record, addr, false);
        if (!session) {
            failed(session.error().message());
            continue;
        }
        auto visit = std::move(*session);
        const auto request = token_connect(record.token);
        auto answer = co_await call(service::rendezvous, visit.session(), request);
        if (!answer) {
            if (visit.opened()) {
                visit.end("no answer");
                failed(answer.error().message());
                continue;
            }
            auto again = co_await host_session(hub, record, addr, true);
            if (!again) {
                failed(again.error().message());
                continue;
            }
            visit = std::move(*again);
            answer = co_await call(service::rendezvous, visit.session(), request);
            if (!answer) {
                visit.end("no answer");
                failed(answer.error().message());
                continue;
            }
        }
        const auto listed = found_list(*answer);
        if (!listed) {
            visit.end("refused");
            failed(refusal(*answer));
            continue;
        }
        const auto& found = *listed;
        log().debug("{}'s host named {} of their devices", daemon::short_peer(person), found.size());
        state::step(hub, person, found.empty() ? mark::failed : mark::succeeded,
                    "their host at " + at + ": " + std::to_string(found.size()) + " of their devices there, and agreeing");
        const Via via{visit.session(), "their host at " + at, record.token};
        for (const auto& f : found) {
            const auto device = device_named(hub, person, f.key);
            if (!device || reached(hub, f.key)) continue;
            co_await try_found(hub, person, f, *device, via);
        }
        // A relay through the host needs its session; a pull or delivery
        // that shares it keeps it open only while it runs.
        const auto relayed = std::ranges::any_of(hub.sessions->sessions_of(person),
                                                 [](const auto& s) { return s->is_relayed(); });
        if (relayed && visit.shared()) {
            state::keep_host_session(hub, record.host, std::move(visit), person);
        } else {
            visit.end("done");
        }
    }
}

// One attempt at a device's known path; its step when it ends.
asio::awaitable<void> try_path(std::shared_ptr<daemon::Daemon> hub, Key32 person, KnownDevice device, SocketAddr addr) {
    const auto label = daemon::short_device(device.device);
    auto got = co_await links_of(*hub).try_path(person, device, addr);
    if (got) {
        hub->sessions->on_session(*got);
        if (links_of(*hub).confirm) links_of(*hub).confirm(device.device, person, addr);
        state::step(*hub, person, mark::succeeded, "their " + label + ": reached at its known path " + socket_addr_text(addr));
    } else {
        state::step(*hub, person, mark::failed,
                    "their " + label + ": not at its known path " + socket_addr_text(addr) + ": " + got.error().display());
    }
}

asio::awaitable<void> try_paths(std::shared_ptr<daemon::Daemon> hub, Key32 person) {
    const auto& links = links_of(*hub);
    if (!links.devices_of || !links.path || !links.try_path) co_return;
    std::vector<velkaron_platform::runtime::Task<void>> attempts;
    for (auto& device : links.devices_of(person)) {
        if (hub->sessions->is_direct_ip(device.key.x25519())) continue;
        const auto path = links.path(device.device);
        if (!path) continue;
        attempts.push_back(hub->runtime.spawn(try_path(hub, person, std::move(device), *path)));
    }
    for (auto& a : attempts) (void)co_await a.join();
}

}  // namespace

asio::awaitable<void> reach(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 space) {
    auto looking = state::begin_looking(*hub, person);
    if (!looking) co_return;
    state::looks_now(*hub, person);
    std::vector<Reach> records;
    {
        auto core = hub->core();
        records = core->reach_of(space, person);
    }
    const auto pairs = mailbox::addresses(records);
    state::look_begins(*hub, person,
                       "looking for them: " + plural_of(records.size(), "host") + " named in your space, " +
                           std::to_string(pairs.size()) + " address" + (pairs.size() == 1 ? "" : "es") + " to try");
    co_await through_helpers(*hub, person);
    std::optional<velkaron_platform::runtime::Task<void>> paths;
    if (!all_reached(*hub, person)) paths = hub->runtime.spawn(try_paths(hub, person));
    log().debug("looking for {} at {} hosts", daemon::short_peer(person), records.size());
    co_await through_host(*hub, person, pairs);
    if (paths) (void)co_await paths->join();
    if (any_reached(*hub, person)) co_return;
    if (links_of(*hub).sweep) co_await links_of(*hub).sweep(person);
}

}  // namespace velkarond::rendezvous
