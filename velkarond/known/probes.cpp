/*
 * Answers probes from the account's own devices and from contacts, matches incoming answers to the
 * probes sent from here, and sweeps the local IPv4 network. The work rests on the keys cached in
 * Known, which keys() hands out with their lock held and refreshes when the hub's state version
 * has moved. A sweep records its probe in known.sent before sending, and on_answer accepts an
 * answer only from an address that record lists. Where both locks are needed, keys_mutex is taken
 * before sent_mutex.
 */
#include "velkarond/known/probes.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::known {

using namespace std::chrono_literals;

namespace dsc = velkaron_contact::discovery;

namespace {

// The caller holds keys_mutex. A missing secret leaves its key empty and built is still set;
// keys() goes on rebuilding at each call while there is no discovery key.
void rebuild(Keys& k, const ProbeSecrets& s) {
    // Assigning over a wiping holder zeroes the old bytes first.
    k.discovery.reset();
    k.presence.reset();
    k.contacts.clear();
    if (s.discovery) k.discovery = dsc::discovery_key(*s.discovery);
    if (s.presence) k.presence = dsc::presence_key(*s.presence);
    for (const auto& [identity, secret] : s.contacts) {
        k.contacts.emplace_back(identity, dsc::presence_key(secret));
    }
    k.built = true;
}

// The sender decides the key: an own device is answered with the discovery key, a contact with
// this account's presence key, not with the contact's key that recognised the probe. Without a
// presence key a contact gets no answer.
std::optional<dsc::ProbeAnswer> answer_for(const Keys& k, const Probe& p) {
    if (k.discovery && dsc::probe_from_own(p, *k.discovery)) return dsc::probe_answer(*k.discovery, p);
    for (const auto& [identity, key] : k.contacts) {
        if (dsc::probe_from_contact(p, key)) {
            if (k.presence) return dsc::probe_answer(*k.presence, p);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

struct Note {
    std::optional<Key32> device;
    Key32 identity{};
    bool own = false;
};

}  // namespace

std::string short8(const Key32& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        out += digits[key[i] >> 4];
        out += digits[key[i] & 15];
    }
    return out;
}

HeldKeys keys(Known& known, Surroundings& hub) {
    // Both numbers are read before the secrets are fetched, so a change landing in between leaves
    // an older number stored and causes another refresh later instead of being missed.
    const std::uint64_t counter = hub.change_counter();
    const std::uint64_t version = hub.state_version();
    std::unique_lock lock(known.keys_mutex);
    Keys& k = known.keys;
    k.counter = counter;
    if (!k.built || k.version != version || !k.discovery) {
        k.version = version;
        // probe_secrets takes the core lock while keys_mutex is held, so code holding the core
        // lock must not call keys().
        rebuild(k, hub.probe_secrets());
    }
    return HeldKeys{std::move(lock), &k};
}

std::optional<Probe> new_probe(Known& known, Surroundings& hub) {
    auto k = keys(known, hub);
    if (!k->discovery) return std::nullopt;
    std::array<std::uint8_t, 8> nonce{};
    velkaron_crypto::random::fill_random(nonce);
    std::uint64_t n = 0;
    // Least significant byte first: bytes 01 02 followed by six zeros give 0x0201, which is 513.
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{nonce[i]} << (8 * i);
    std::optional<dsc::KeyView> contact;
    if (k->presence) contact = k->presence->bytes();
    return dsc::probe(*k->discovery, contact, n);
}

void on_probe(Known& known, Surroundings& hub, std::span<const std::uint8_t> datagram,
              const SocketAddr& from) {
    const auto probe = dsc::read_probe(datagram);
    if (!probe) return;
    const std::uint64_t nonce = dsc::probe_nonce(*probe);
    {
        std::lock_guard g(known.sent_mutex);
        // A nonce found among the sent probes means this device's own probe has come back, which
        // must not be answered.
        for (const auto& s : known.sent) {
            if (dsc::probe_nonce(s.probe) == nonce) return;
        }
    }
    std::optional<dsc::ProbeAnswer> answer;
    bool stale = false;
    {
        std::lock_guard g(known.keys_mutex);
        // The cached keys are tried first, without going to the core. A probe they cannot answer
        // gets a second try through keys() only if they were never built or the change counter has
        // moved, so repeated unknown probes do not each take the core lock.
        answer = answer_for(known.keys, *probe);
        stale = !answer && (!known.keys.built || known.keys.counter != hub.change_counter());
    }
    if (!answer && stale) answer = answer_for(*keys(known, hub).keys, *probe);
    if (!answer) return;
    const Mono now = hub.clock().mono();
    {
        // Counted only once an answer exists, so probes that no key matches are not counted, and a
        // probe refused here does not reach the nonce check below.
        std::lock_guard g(known.asked_mutex);
        if (!known.asked.count(from, now)) return;
    }
    {
        std::lock_guard g(known.answered_mutex);
        if (!known.answered.first(nonce, now)) return;
    }
    log().debug("answering a probe from {}", socket_addr_text(from));
    hub.send_probe(*answer, from);
}

void on_answer(Known& known, Surroundings& hub, std::span<const std::uint8_t> datagram,
               const SocketAddr& from) {
    if (datagram.size() != sizeof(dsc::ProbeAnswer)) return;
    std::vector<Note> notes;
    {
        auto k = keys(known, hub);
        const Mono now = hub.clock().mono();
        std::lock_guard g(known.sent_mutex);
        drop_old_sent(known.sent, now);
        for (auto& s : known.sent) {
            if (std::find(s.addrs.begin(), s.addrs.end(), from) == s.addrs.end()) continue;
            // A probe sent to a known path has a device and is settled only by a contact's key;
            // one from a sweep can also be answered by an own device. The contact's key must
            // belong to the identity the probe was sent for, so another contact at that address
            // does not match.
            const bool own = !s.device && k->discovery && dsc::answers(datagram, s.probe, *k->discovery);
            bool contact = false;
            for (const auto& [identity, key] : k->contacts) {
                if (identity == s.identity && dsc::answers(datagram, s.probe, key)) {
                    contact = true;
                    break;
                }
            }
            if (!own && !contact) continue;
            // A copy of an answer already acted on, or a second answer from
            // the same address, does nothing more.
            if (std::find(s.answered_from.begin(), s.answered_from.end(), from) != s.answered_from.end()) {
                continue;
            }
            s.answered_from.push_back(from);
            notes.push_back(Note{s.device, s.identity, own});
        }
    }
    for (const auto& n : notes) {
        const std::string at = socket_addr_text(from);
        if (n.device) {
            log().debug("{}'s device answered at {}", short8(n.identity), at);
            const Mono now = hub.clock().mono();
            const auto wall = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             hub.clock().wall().time_since_epoch())
                                                             .count());
            const Duration every = check_every(hub.env());
            std::lock_guard g(known.paths_mutex);
            // The path may have been dropped since the probe went out, and a late answer does not
            // bring it back.
            if (auto it = known.paths.find(*n.device); it != known.paths.end()) {
                it->second.confirm(from, now, wall, every);
            }
        } else if (n.own) {
            hub.spawn([&hub, from]() { return hub.discovered(from); });
        } else {
            log().info("{} answered on this network at {}", short8(n.identity), at);
            hub.step(n.identity, 1, "found on this network at " + at);
            hub.spawn([&hub, identity = n.identity, from]() { return hub.found_near(identity, from); });
        }
    }
}

std::vector<networks::Ipv4> own_v4(Surroundings& hub) {
    const auto udp = hub.udp_addr();
    if (!udp || udp->v6) return {};
    const networks::Ipv4 bound{udp->ip[0], udp->ip[1], udp->ip[2], udp->ip[3]};
    if (bound != networks::Ipv4{0, 0, 0, 0}) return {bound};
    return hub.local_v4();
}

asio::awaitable<void> sweep(Known& known, Surroundings& hub, Key32 identity) {
    {
        const Mono now = hub.clock().mono();
        std::lock_guard g(known.sweep_mutex);
        // The interval is shared by all identities and claimed under the lock before the later
        // checks, so two concurrent calls cannot both go on, and a sweep that ends without sending
        // still holds off the next one.
        if (known.last_sweep && now - *known.last_sweep < sweep_every) co_return;
        known.last_sweep = now;
    }
    const auto probe = new_probe(known, hub);
    if (!probe) co_return;
    std::vector<std::uint16_t> ports;
    const auto add_port = [&](std::uint16_t p) {
        if (ports.size() < sweep_ports && std::find(ports.begin(), ports.end(), p) == ports.end()) {
            ports.push_back(p);
        }
    };
    if (const auto udp = hub.udp_addr()) add_port(udp->port);
    for (const auto& [device, p] : known.of(identity)) add_port(p.addr.port);
    const auto subnets = hub.link_subnets().value_or(std::vector<networks::Subnet>{});
    std::vector<SocketAddr> targets;
    for (const auto& own : own_v4(hub)) {
        for (const auto& ip : networks::sweep_range(own, subnets)) {
            for (const auto port : ports) {
                if (targets.size() == sweep_targets) break;
                targets.push_back(SocketAddr::v4(ip[0], ip[1], ip[2], ip[3], port));
            }
            if (targets.size() == sweep_targets) break;
        }
        if (targets.size() == sweep_targets) break;
    }
    if (targets.empty() || hub.env().is_set("VELKARON_TEST_UDP_GATEWAY")) co_return;
    {
        std::lock_guard g(known.sent_mutex);
        // Recorded before the first send, because an answer can arrive during the pauses below and
        // on_answer ignores one it finds no record for.
        known.sent.push_back(Sent{hub.clock().mono(), targets, identity, *probe, std::nullopt, {}});
    }
    // Non-empty targets imply at least one port, so the division is defined. 254 addresses on 2
    // ports make 508 targets and give 254; a list cut at 2048 with 3 ports gives 682, rounded
    // down.
    std::string text = "probing this network: " + std::to_string(targets.size() / ports.size()) +
                       " addresses, port" + (ports.size() > 1 ? "s" : "") + " ";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(ports[i]);
    }
    hub.step(identity, 2, std::move(text));
    log().debug("probing {} addresses on this network for {}", targets.size(), short8(identity));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        hub.send_probe(*probe, targets[i]);
        if ((i + 1) % sweep_burst == 0) co_await hub.clock().sleep(sweep_pause);
    }
    // The record's age restarts at the end of the sweep, so the pauses (32 of 20 ms for 2048
    // targets) do not eat into the time for late answers. It is looked up again by probe because
    // the list may have changed meanwhile.
    std::lock_guard g(known.sent_mutex);
    for (auto it = known.sent.rbegin(); it != known.sent.rend(); ++it) {
        if (it->probe == *probe) {
            it->at = hub.clock().mono();
            break;
        }
    }
}

}  // namespace velkarond::known
