/*
 * Decides which public addresses this device offers as a host and keeps memory, a JSON file and
 * the account space in step with that. The pure step next() turns the old state, the address seen
 * now and the clock into a new state. due() runs it on a copy to learn whether anything would
 * move; tick() runs it for real, drops addresses that peers contradict, writes the account and
 * opens or closes the mailbox. The state lives in hub.environment.outside, which the code here
 * touches under outside_mutex, held just long enough to copy or change it.
 */
#include "velkarond/environment/outside.hpp"

// g++ 12 inlines Asio's coroutine frame allocation and release into some
// larger coroutines and then reports them as mismatched, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "space/account.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/later.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/mailbox/keep_own_entry.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::outside {

namespace {

using velkaron_encoding::value::Record;
namespace grant = velkaron_space::grant;
namespace account = velkaron_space::account;

spdlog::logger& log() { return logger("velkarond::outside"); }

// Seconds elapsed, held at 0 when the clock has been set back: since(100, 160) is 0. A plain
// unsigned subtraction would wrap to a huge value and make a wait look finished.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// IPv4 keeps its address in the first 4 of the 16 bytes, so what the other 12 hold does not count.
// For IPv6 the flow and scope count too, so the same 16 bytes on another scope are another place.
bool same_place(const SocketAddr& a, const SocketAddr& b) {
    if (a.v6 != b.v6 || a.port != b.port) return false;
    if (!a.v6) return std::equal(a.ip.begin(), a.ip.begin() + 4, b.ip.begin());
    return a.ip == b.ip && a.flow == b.flow && a.scope == b.scope;
}

// Leaves out the port, unlike same_place: a peer that sees the entry's IP on port 40000 still
// confirms an entry named with port 7000.
bool same_ip(const SocketAddr& a, const SocketAddr& b) {
    if (a.v6 != b.v6) return false;
    return a.v6 ? a.ip == b.ip : std::equal(a.ip.begin(), a.ip.begin() + 4, b.ip.begin());
}

// For IPv4 just the 4 bytes in use go into the record, so its field 2 is 4 or 16 bytes long. Flow
// and scope are not carried.
Record endpoint_record(const SocketAddr& a) {
    std::vector<std::uint8_t> ip(a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
    return Record().with(1, std::uint64_t{1}).with(2, ip).with(3, std::uint64_t{a.port});
}

// A missing grant counts as not holding the service, so callers may dereference the grant once
// this returns true.
bool holds_service_6(const std::optional<grant::Grant>& g) {
    return g && std::ranges::find(g->services, std::uint64_t{6}) != g->services.end();
}

bool run_flags(daemon::Daemon& hub) {
    auto config = hub.config();
    return config->this_run.helper || config->this_run.persona;
}

// Whether a save is needed: something other than a small own_at move.
bool matters(const Outside& before, const Outside& after) {
    // pending is not compared, because to_json does not write it. The size check also makes it
    // valid to index both lists with the same i below.
    if (before.named.size() != after.named.size() || before.last_new != after.last_new) return true;
    for (std::size_t i = 0; i < before.named.size(); ++i) {
        const auto& a = before.named[i];
        const auto& b = after.named[i];
        if (!same_place(a.addr, b.addr) || a.network != b.network) return true;
        // Both times are unsigned, so the smaller is taken from the larger. A move from 10000 to
        // 10600 needs no save, a move to 13600 does.
        const std::uint64_t moved = a.own_at > b.own_at ? a.own_at - b.own_at : b.own_at - a.own_at;
        if (moved >= 3600) return true;
    }
    return false;
}

}  // namespace

bool is_outside(const SocketAddr& a) {
    if (!a.v6) return is_outside(asio::ip::address(asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]})));
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return is_outside(asio::ip::address(asio::ip::address_v6(b)));
}

// Works on its own copy of the state, so due() can call it without effect. changed reports
// addresses added or removed; a refreshed own_at or a new pending shows only in the returned
// state, which is why due() compares the states as well.
Step next(Outside state, bool asking, const std::optional<SocketAddr>& seen, std::uint64_t now,
          std::uint64_t hold_secs) {
    Step out;
    if (!asking) {
        // last_new survives this, yet it does not delay the next address: with named empty, a_day
        // below is true at once.
        out.changed = !state.named.empty();
        state.named.clear();
        state.pending.reset();
        out.state = std::move(state);
        return out;
    }
    bool changed = false;
    // With no public address in view the hold is broken, and a later sighting has to wait the full
    // time again. Addresses already named are kept; only the age check at the end can drop them.
    if (!seen || !is_outside(*seen)) {
        state.pending.reset();
    } else if (auto it = std::ranges::find_if(state.named, [&](const Named& n) { return same_place(n.addr, *seen); });
               it != state.named.end()) {
        // Refreshes this entry alone. A candidate that was waiting loses its hold, because the
        // device was not seen there without a break.
        it->own_at = now;
        state.pending.reset();
    } else {
        // A different address restarts the wait, the same one keeps its first_seen. With hold_secs
        // at 600, an address first seen at 1000 still waits at 1500 and counts as held at 1600.
        if (!state.pending || !same_place(state.pending->addr, *seen)) state.pending = Pending{*seen, now};
        const bool held = since(now, state.pending->first_seen) >= hold_secs;
        // A list that already has an address takes at most one new one a day; an empty list takes
        // its first without that wait. pending stays meanwhile, so an address still in view is
        // named on the first pass after the day is up, with no second hold.
        const bool a_day = state.named.empty() || since(now, state.last_new) >= day;
        if (held && a_day) {
            // Newest first: outside_address() takes the first match, the log line in tick() prints
            // front(), and the cut to kept_at_most drops from the back, so a fourth address pushes
            // out the one named longest ago.
            state.named.insert(state.named.begin(), Named{*seen, now, std::nullopt});
            if (state.named.size() > kept_at_most) state.named.resize(kept_at_most);
            state.last_new = now;
            state.pending.reset();
            changed = true;
        }
    }
    // The list goes as a whole, and only when no entry was seen within the month; one recent
    // own_at keeps the older entries too. An entry added above has own_at equal to now, so it
    // cannot fall in the same step.
    if (!state.named.empty() &&
        std::ranges::all_of(state.named, [&](const Named& n) { return since(now, n.own_at) >= month; })) {
        state.named.clear();
        changed = true;
    }
    out.state = std::move(state);
    out.changed = changed;
    return out;
}

// The whole text must be a number, or the hold is 600 seconds. from_chars takes no plus sign, so
// one is removed first: "+30" gives 30, while "30s", an empty text or a value too large for 64
// bits gives 600. 0 is accepted and removes the wait.
std::uint64_t hold(const Env& env) {
    auto text = env.text("VELKARON_TEST_HOLD_SECS");
    if (!text) return 600;
    std::string_view t = *text;
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return 600;
    return v;
}

// pending is left out, so a hold in progress does not outlive the process. An unset network is
// written as a missing key, which from_json reads back as unset; the two functions have to change
// together.
std::string to_json(const Outside& state) {
    nlohmann::ordered_json named = nlohmann::ordered_json::array();
    for (const auto& n : state.named) {
        nlohmann::ordered_json one;
        one["addr"] = socket_addr_text(n.addr);
        one["own_at"] = n.own_at;
        if (n.network) one["network"] = *n.network;
        named.push_back(std::move(one));
    }
    nlohmann::ordered_json out;
    out["named"] = std::move(named);
    out["last_new"] = state.last_new;
    return out.dump(2) + "\n";
}

// All or nothing: one malformed entry rejects the whole text, so load() starts empty and not with
// part of a list. The unsigned checks also reject negative and fractional times.
std::optional<Outside> from_json(std::string_view text) {
    // The false turns off exceptions, and a syntax error then comes back as a discarded value.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Outside out;
    const auto last = json.find("last_new");
    if (last == json.end() || !last->is_number_unsigned()) return std::nullopt;
    out.last_new = last->get<std::uint64_t>();
    const auto named = json.find("named");
    if (named == json.end() || !named->is_array()) return std::nullopt;
    for (const auto& one : *named) {
        if (!one.is_object()) return std::nullopt;
        const auto addr = one.find("addr");
        const auto own_at = one.find("own_at");
        if (addr == one.end() || !addr->is_string() || own_at == one.end() || !own_at->is_number_unsigned())
            return std::nullopt;
        const auto parsed = parse_socket_addr(addr->get<std::string>());
        if (!parsed) return std::nullopt;
        Named n{*parsed, own_at->get<std::uint64_t>(), std::nullopt};
        if (const auto network = one.find("network"); network != one.end()) {
            if (!network->is_string()) return std::nullopt;
            n.network = network->get<std::string>();
        }
        out.named.push_back(std::move(n));
    }
    // Keeps the front of an overlong list, which holds the newest entries in the order next()
    // gives them.
    if (out.named.size() > kept_at_most) out.named.resize(kept_at_most);
    return out;
}

// A file that is missing or does not parse is no error: the state is then empty, and addresses
// have to be earned again through next().
void load(daemon::Daemon& hub) {
    std::ifstream in(hub.paths.outside(), std::ios::binary);
    Outside state;
    if (in) {
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (auto read = from_json(text)) state = std::move(*read);
    }
    state.pending.reset();
    // Taken only after the file has been read and parsed, so other users of the state do not wait
    // on the disk.
    std::lock_guard lock(hub.environment.outside_mutex);
    hub.environment.outside = std::move(state);
}

// A failed write is logged and not reported to the caller, which carries on with its state in
// memory.
void save(daemon::Daemon& hub, const Outside& state) {
    const std::string text = to_json(state);
    auto written = paths::write_private(
        hub.paths.outside(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    if (!written)
        log().warn("cannot save the outside addresses this device names: {}", written.error().message());
}

// Judges an entry only on the network it is tagged with, so an address named behind another router
// is not dropped for what peers see here. The address the device is known to have right now is
// never called dead.
bool shown_dead(const Named& entry, const std::optional<std::string>& network,
                const std::optional<SocketAddr>& outside_address, const std::vector<Sighting>& sightings) {
    if (!network || entry.network != network) return false;
    if (outside_address && same_place(entry.addr, *outside_address)) return false;
    std::set<core::Id> elsewhere;
    for (const auto& s : sightings) {
        // A session over the other family is no evidence: how a peer sees the IPv6 side cannot
        // contradict an IPv4 entry.
        if (s.seen.v6 != entry.addr.v6) continue;
        // One confirming peer outweighs any number that disagree, whatever the order of the list.
        if (same_ip(s.seen, entry.addr)) return false;
        elsewhere.insert(s.identity);
    }
    // Counts distinct identities, not sessions: two sessions from one peer give 1 and keep the
    // entry, one session each from two peers gives 2 and drops it.
    return elsewhere.size() >= 2;
}

std::vector<grant::Endpoint> endpoints(const std::vector<Named>& named) {
    std::vector<grant::Endpoint> out;
    for (const auto& n : named) out.push_back(grant::Endpoint::from_record(endpoint_record(n.addr)));
    return out;
}

bool is_self_named(const std::optional<grant::Grant>& g, const std::vector<grant::Endpoint>& now) {
    const std::vector<grant::Endpoint> current = holds_service_6(g) ? g->endpoints : std::vector<grant::Endpoint>{};
    return current == now && !holds_service_6(g);
}

// No value means the account state could not be had, while an empty list means the flag already
// stands as asked. Callers test for both before they write.
std::optional<std::vector<core::SpaceOp>> flag_ops(daemon::Daemon& hub, bool flag) {
    auto core = hub.core();
    const auto state = networks::account_state(*core);
    if (!state) return std::nullopt;
    const auto me = hub.keys->signing->public_key();
    std::vector<core::SpaceOp> ops;
    for (const auto& d : account::devices(**state)) {
        if (!std::ranges::equal(d.key, me) || d.own_host == flag) continue;
        ops.push_back(core::SpaceOp::set(d.node, 4, velkaron_encoding::value::Value(std::uint64_t(flag))));
    }
    return ops;
}

namespace {

// The peers' views of this device from direct sessions at public addresses.
std::vector<Sighting> sightings(daemon::Daemon& hub) {
    // Identity and contacts are copied out so that the core handle is gone before the walk over
    // the sessions begins.
    std::optional<core::Id> me;
    std::vector<account::ContactRecord> contacts;
    {
        auto core = hub.core();
        if (core->identity) me = core->identity->log.id();
        contacts = core->contacts();
    }
    std::vector<Sighting> out;
    for (const auto& s : hub.endpoint.sessions()) {
        if (s.is_closed() || s.is_relayed()) continue;
        const auto remote = s.remote_addr();
        const auto seen = s.observed_addr();
        const auto peer = s.peer_identity();
        // Both ends have to be public, since a peer on the local network cannot tell how this
        // device looks from outside. The identity has to be verified because shown_dead() counts
        // identities.
        if (!remote || !is_outside(*remote) || !seen || !is_outside(*seen) || !peer || !peer->verified) continue;
        const bool own = me && peer->identity == *me;
        // The person's own other devices pass without a contact record; anyone else needs one that
        // connects.
        if (!own && !account::connects(contacts, peer->identity)) continue;
        out.push_back({peer->identity, *seen});
    }
    return out;
}

// The mapping's external address; without a mapping, the first named
// address on the link's own port, while a peer reached this device from a
// public address on a direct session it opened (so that address still
// lets people in).
std::optional<SocketAddr> outside_address(daemon::Daemon& hub, const Outside& state) {
    if (auto mapped = portmap::external(hub)) return mapped;
    // The UDP port is preferred; the TCP port stands in only when there is no UDP address.
    const auto listening = hub.endpoint.udp_addr() ? hub.endpoint.udp_addr() : hub.endpoint.tcp_addr();
    if (!listening) return std::nullopt;
    // An entry for a port no longer listened on is passed over: while listening on 7001, an entry
    // with port 7000 is no match.
    const auto first = std::ranges::find_if(state.named, [&](const Named& n) { return n.addr.port == listening->port; });
    if (first == state.named.end()) return std::nullopt;
    for (const auto& s : hub.endpoint.sessions()) {
        if (s.is_closed() || s.is_relayed() || !s.inner()->incoming()) continue;
        if (const auto remote = s.remote_addr(); remote && is_outside(*remote)) return first->addr;
    }
    return std::nullopt;
}

}  // namespace

// Runs the first part of a pass on a copy and stores nothing. What peers see is not consulted, so
// true means that next() would move something, not that the account will be written.
bool due(daemon::Daemon& hub) {
    if (run_flags(hub) || hub.config()->host) return false;
    const bool asking = networks::routers_on(hub);
    Outside state;
    {
        std::lock_guard lock(hub.environment.outside_mutex);
        state = hub.environment.outside;
    }
    const auto& around = hub.environment.surroundings;
    const auto step = next(state, asking, outside_address(hub, state), around.unix_now(), hold(around.env));
    return step.changed || step.state != state;
}

// The pointer is taken by value so that the coroutine frame keeps the daemon alive while it waits.
// A return before the end leaves the stored state as it was, and a later pass works the change out
// again.
asio::awaitable<void> tick(std::shared_ptr<daemon::Daemon> hub_ptr) {
    auto& hub = *hub_ptr;
    if (run_flags(hub) || hub.config()->host) co_return;
    // The permit lives until the coroutine ends, so it covers the read of before, the account
    // writes and the final store.
    auto permit = co_await hub.environment.outside_pass.acquire();
    if (!permit) co_return;
    // Hosting set up by hand while this pass waited owns the grant now.
    if (hub.config()->host) co_return;
    {
        auto core = hub.core();
        if (!networks::account_state(*core)) co_return;
    }
    const bool asking = networks::routers_on(hub);
    Outside before;
    {
        std::lock_guard lock(hub.environment.outside_mutex);
        // Copied so that the mutex is not held during the account and mailbox work below.
        before = hub.environment.outside;
    }
    const auto& around = hub.environment.surroundings;
    const auto seen = outside_address(hub, before);
    auto step = next(before, asking, seen, around.unix_now(), hold(around.env));
    Outside state = std::move(step.state);

    const auto router = networks::router_now(around.env);
    const std::optional<std::string> network =
        router ? std::optional<std::string>(networks::router_text(*router)) : std::nullopt;
    // The tag follows the router of the moment and is cleared when none can be told. This has to
    // come before the check with shown_dead(), which compares the tag with the current network.
    if (seen)
        for (auto& n : state.named)
            if (same_place(n.addr, *seen)) n.network = network;

    if (network) {
        const auto views = sightings(hub);
        std::erase_if(state.named, [&](const Named& n) {
            if (!shown_dead(n, network, seen, views)) return false;
            log().info("{} no longer reaches this device: those in touch with it see it come from elsewhere on this network",
                       socket_addr_text(n.addr));
            return true;
        });
    }

    const auto own = host::own_grant(hub);
    // A grant without service 6 counts as naming no endpoints, so any address in fresh then
    // differs from it and leads to a write.
    const std::vector<grant::Endpoint> current = holds_service_6(own) ? own->endpoints : std::vector<grant::Endpoint>{};
    const auto fresh = endpoints(state.named);
    if (is_self_named(own, fresh)) {
        if (auto ops = flag_ops(hub, !state.named.empty()); ops && !ops->empty()) {
            core::Id account_id{};
            {
                auto core = hub.core();
                account_id = *core->account_id();
            }
            if (auto written = hub.write_and_push(account_id, std::move(*ops)); !written)
                log().warn("cannot say this device is a host: {}", written.error().message());
        }
    } else if (current != fresh) {
        core::Id account_id{};
        std::vector<core::SpaceOp> ops;
        {
            auto core = hub.core();
            const auto account_state = networks::account_state(*core);
            if (!account_state) {
                log().warn("cannot name this device as a host: {}", account_state.error().message());
                co_return;
            }
            const auto me = hub.keys->signing->public_key();
            core::Id key{};
            std::copy(me.begin(), me.end(), key.begin());
            for (const auto& h : account::hosts(**account_state)) {
                const auto g = grant::Grant::open(h.grant);
                // Removes the host entries this device signed earlier, ahead of the new ops in the
                // same batch. Grants that do not open or have another signer are left alone.
                if (g && g->signer == key) ops.push_back(core::SpaceOp::delete_(h.node));
            }
            std::vector<Record> records;
            for (const auto& e : fresh) records.push_back(e.record());
            const bool named_any = !state.named.empty();
            for (auto& op : account::own_host_ops(**account_state, key, named_any, named_any, records, false))
                ops.push_back(std::move(op));
            account_id = *core->account_id();
        }
        if (!ops.empty()) {
            // Leaving here skips both the mailbox and the store at the end, so the next pass finds
            // the same difference and tries again.
            if (auto written = hub.write_and_push(account_id, std::move(ops)); !written) {
                log().warn("cannot name this device as a host: {}", written.error().message());
                co_return;
            }
        }
        // Reached only when the write succeeded or there was nothing to write, so the mailbox does
        // not open on a failed claim.
        if (!state.named.empty()) {
            mailbox::open(hub);
        } else {
            mailbox::close(hub);
        }
        mailbox::keep_own_entry(hub);
        if (!state.named.empty()) {
            log().info("this device names itself as a host at {}", socket_addr_text(state.named.front().addr));
        } else {
            log().info("this device no longer names itself as a host");
        }
    }

    // Memory takes the new state in each case, the file only when matters() says so; a fresher
    // own_at may therefore exist in memory alone.
    if (matters(before, state)) save(hub, state);
    std::lock_guard lock(hub.environment.outside_mutex);
    hub.environment.outside = std::move(state);
}

void start_tick(daemon::Daemon& hub) {
    // The lambda just hands its pointer on, and tick() keeps a copy in its own frame.
    // shared_from_this() requires that a shared_ptr already owns the daemon.
    hub.runtime.spawn([hub = hub.shared_from_this()]() { return tick(hub); });
}

// Returns a copy, which the caller can go through after the lock is released.
std::vector<Named> named(daemon::Daemon& hub) {
    std::lock_guard lock(hub.environment.outside_mutex);
    return hub.environment.outside.named;
}

// A host set up by hand counts even when no address is named.
bool serving(daemon::Daemon& hub) {
    if (hub.config()->host) return true;
    std::lock_guard lock(hub.environment.outside_mutex);
    return !hub.environment.outside.named.empty();
}

// Clears the names but keeps pending and last_new, and does not write to the account. As the list
// is then empty, the limit of one new address a day does not hold back the next one.
void forget(daemon::Daemon& hub) {
    Outside copy;
    {
        std::lock_guard lock(hub.environment.outside_mutex);
        hub.environment.outside.named.clear();
        // Copied under the lock and saved after it, so that the file write does not keep others
        // waiting.
        copy = hub.environment.outside;
    }
    save(hub, copy);
}

}  // namespace velkarond::outside
