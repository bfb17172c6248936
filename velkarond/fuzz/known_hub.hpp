#pragma once
// A hub for the probe fuzzers: fixed keys, a clock the input moves, and a
// record of what was sent and spawned. A contact probe and a sweep wait in
// `sent`, so that answers can match.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "contact/discovery.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/known/surroundings.hpp"

namespace known_fuzz {

using namespace velkarond::known;
namespace dsc = velkaron_contact::discovery;

inline Key32 filled(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

class ManualClock final : public velkarond::daemon::PeerClock {
  public:
    Mono mono() const override { return now; }
    // Wall time stands still while mono time moves, so only intervals measured on the mono clock
    // can pass during a run.
    Wall wall() const override { return Wall(std::chrono::seconds(1'700'000'000)); }
    // Sleeping jumps the clock to the wanted time and returns without suspending. A time already
    // past leaves it alone, so the clock never runs backwards.
    asio::awaitable<void> sleep_until(Mono when) override {
        if (when > now) now = when;
        co_return;
    }
    Mono now{std::chrono::hours(1)};
};

class Hub final : public Surroundings {
  public:
    ManualClock manual;
    velkarond::Env environment = velkarond::Env::with({});
    std::size_t sent_datagrams = 0;
    std::size_t spawned = 0;

    velkarond::daemon::PeerClock& clock() override { return manual; }
    const velkarond::Env& env() override { return environment; }
    // The work is counted and dropped without being run, so nothing it would do reaches Known; run
    // checks the count against the swept addresses.
    void spawn(std::function<asio::awaitable<void>()>) override { ++spawned; }
    std::vector<Theirs> trusted() override { return {}; }
    std::vector<std::vector<Key32>> groups(const std::vector<Theirs>&) override { return {}; }
    std::uint64_t state_version() override { return 1; }
    // The first two keys are the ones run builds its probe from, and filled(9) and filled(8) are
    // the keys named in the two waiting Sent entries.
    ProbeSecrets probe_secrets() override {
        return ProbeSecrets{filled(1), filled(2), {{filled(9), filled(3)}, {filled(8), filled(4)}}};
    }
    bool own_host() override { return false; }
    std::optional<Direct> direct_ip(const Key32&) override { return std::nullopt; }
    bool has_session(const Key32&) override { return false; }
    std::optional<Duration> session_age(const Key32&) override { return std::nullopt; }
    std::vector<std::shared_ptr<ContactSession>> contact_sessions() override { return {}; }
    std::vector<SocketAddr> known_addrs(const Key32&) override { return {}; }
    bool book_add(const Key32&, const SocketAddr&) override { return false; }
    void save_book() override {}
    void on_session(velkarond::daemon::SessionRef) override {}
    asio::awaitable<void> discovered(SocketAddr) override { co_return; }
    bool helps() override { return true; }
    std::set<Key32> hosted_present() override { return {}; }
    std::uint64_t change_counter() override { return 1; }
    std::optional<SocketAddr> udp_addr() override { return SocketAddr::v4(10, 0, 0, 1, 7000); }
    std::vector<velkarond::networks::Ipv4> local_v4() override { return {}; }
    std::optional<std::vector<velkarond::networks::Subnet>> link_subnets() override { return std::nullopt; }
    // The size test comes first, so bytes[0] is read only when 12 bytes are there.
    void send_probe(std::span<const std::uint8_t> bytes, const SocketAddr&) override {
        // Only 12-byte answers under this account's keys go out.
        if (bytes.size() != 12 || bytes[0] != dsc::answer_kind) std::abort();
        ++sent_datagrams;
    }
    // Fails at once with a timeout, whatever duration was asked for, and leaves the clock unmoved.
    asio::awaitable<std::expected<velkarond::daemon::SessionRef, LinkError>> connect(
        SocketAddr, CarrierKind, const HybridPublicKey&, Duration) override {
        co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
    }
    std::map<Key32, Mono> used_at() override { return {}; }
    bool in_use(const Key32&) override { return false; }
    void step(const Key32&, std::uint8_t, std::string) override {}
    asio::awaitable<void> found_near(Key32, SocketAddr) override { co_return; }
};

// Wrapping at 16 keeps every sender among the swept addresses: 20 becomes 10.0.0.4.
inline SocketAddr sender(std::uint8_t n) { return SocketAddr::v4(10, 0, 0, static_cast<std::uint8_t>(n % 16), 7000); }

// Feeds the input as records [sender, time step, length, bytes...] to the
// handler, checking the bounds after each.
template <class Handler>
int run(const std::uint8_t* data, std::size_t size, Handler handle) {
    Hub hub;
    Known known;
    const auto probe = dsc::probe(dsc::discovery_key(filled(1)),
                                  std::optional<dsc::KeyView>(dsc::presence_key(filled(2))), 5);
    std::vector<SocketAddr> swept;
    for (std::uint8_t i = 0; i < 16; ++i) swept.push_back(sender(i));
    known.sent.push_back(Sent{hub.manual.now, swept, filled(9), probe, std::nullopt, {}});
    // This entry shares its probe with the sweep but went to sender(3) alone, so an answer from
    // there finds its address in both entries.
    known.sent.push_back(Sent{hub.manual.now, {sender(3)}, filled(8), probe, filled(7), {}});
    known.confirm(filled(7), filled(8), sender(3), hub.manual.now, 0, std::chrono::seconds(1800));
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 3) {
        const std::uint8_t who = in[0];
        // Steps run from 0 to 25.5 seconds, so entries can age between records; a byte of 30 is 3
        // seconds.
        hub.manual.now += std::chrono::milliseconds(in[1]) * 100;
        const std::size_t len = std::min<std::size_t>(in[2], in.size() - 3);
        handle(known, hub, in.subspan(3, len), sender(who));
        in = in.subspan(3 + len);
        // Checked after every record, so the caps must already hold when the handler returns, not
        // after some later cleanup.
        if (known.asked.size() > AskLimit::cap || known.answered.size() > NonceLimit::cap) std::abort();
        // Each (probe, sender) pair is acted on at most once.
        if (hub.spawned > swept.size()) std::abort();
        // A repeated answer must not be noted twice: the entry sent to one address may list one
        // answering sender at most, the sweep sixteen.
        for (const auto& s : known.sent) {
            if (s.answered_from.size() > s.addrs.size()) std::abort();
        }
    }
    return 0;
}

}  // namespace known_fuzz
