/*
 * Implements the Surroundings interface that functions such as pass and keepalives take, so a test
 * can set fields, run one step and read back what happened. Spawned work waits in a queue until
 * run_tasks, which lets a test look at the state between a decision and its outcome; with a runner
 * set it starts on that runtime instead. Probes, steps, finds and the queue are written under one
 * mutex, while the answer fields are read without it, so set those before another thread uses the
 * hub. The key helpers build the same key from the same numbers, so a test can rebuild a device
 * instead of keeping it.
 */
#pragma once
// A hub for the known devices' tests: every answer the known devices ask of
// it comes from fields a test sets, and every probe, step and task they
// hand it is recorded. The clock moves only when the test moves it.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/kem.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/known/surroundings.hpp"
#include "velkarond/neighbours/neighbours.hpp"
#include "velkarond/tests/sessions_fakes.hpp"

namespace {

using velkarond::known::ContactSession;
using velkarond::known::Direct;
using velkarond::known::Duration;
using velkarond::known::HybridPublicKey;
using velkarond::known::LinkError;
using velkarond::known::Mono;
using velkarond::known::ProbeSecrets;
using velkarond::known::Theirs;

// A hybrid key whose link key is the given bytes; the ML-KEM part is all
// zeros, which reads as a valid key and is never used here.
inline HybridPublicKey link_key(const Key32& x) {
    // Built once and shared by later calls; value() throws if the bytes are refused, so a bad
    // length shows up at the first use.
    static const auto kem =
        velkaron_crypto::kem::KemPublicKey::from_bytes(std::vector<std::uint8_t>(1184, 0)).value();
    return HybridPublicKey(x, kem);
}

// The tag fills the first byte and n the last four, high byte first, so keys with one tag sort in
// the order of n. For n = 258 the last two bytes are 1 and 2. Tests of key order as the last
// tie-break depend on this.
inline Key32 numbered(std::uint8_t tag, std::uint32_t n) {
    Key32 k{};
    k[0] = tag;
    k[28] = static_cast<std::uint8_t>(n >> 24);
    k[29] = static_cast<std::uint8_t>(n >> 16);
    k[30] = static_cast<std::uint8_t>(n >> 8);
    k[31] = static_cast<std::uint8_t>(n);
    return k;
}

// Device n of person p: device key 0xd0.., link key 0x1c.., identity 0x1d..
inline Theirs device_of(std::uint32_t person, std::uint32_t n, bool endpoint = false) {
    // The identity comes from person and both other keys from n, so devices of one person share an
    // identity, while reusing n for another person would give two devices the same keys.
    return Theirs{numbered(0x1d, person), numbered(0xd0, n), link_key(numbered(0x1c, n)), endpoint};
}

// A contact session whose answers a test sets.
class FakeContact final : public ContactSession {
  public:
    FakeContact(Key32 peer, Key32 identity) : peer_(peer), identity_(identity) {}
    Key32 peer_key() const override { return peer_; }
    Key32 identity() const override { return identity_; }
    std::optional<Duration> keepalive() const override { return interval; }
    // Counts calls as well as keeping the value, so a test can tell a session left alone (sets
    // stays 0) from one that was set to the value it already had.
    void set_keepalive(std::optional<Duration> i) override {
        interval = i;
        ++sets;
    }
    // This answer and the next ignore the time window asked about: the flag holds for whatever
    // duration the caller passes.
    bool pinged_twice_within(Duration) const override { return pinged; }
    bool heard_within(Duration) const override { return heard; }
    bool is_closed() const override { return closed.has_value(); }
    // The stored reason is also the closed state, so closing with an empty text still counts as
    // closed, and a second close replaces the first reason.
    void close(std::string reason) override { closed = std::move(reason); }

    std::optional<Duration> interval;
    int sets = 0;
    bool pinged = false;
    bool heard = true;
    std::optional<std::string> closed;

  private:
    Key32 peer_, identity_;
};

// One probe as handed to the hub. The bytes are a copy, since the caller's span need not outlive
// the call, and the time is from the real steady clock even when the hub runs on a fake one, so
// gaps between bursts can be measured.
struct SentProbe {
    std::vector<std::uint8_t> bytes;
    SocketAddr to;
    std::chrono::steady_clock::time_point when;
};

// A clock whose sleeps return at once, moving the time to their end.
class SteppingClock final : public PeerClock {
  public:
    Mono mono() const override { return clock_.mono(); }
    Wall wall() const override { return clock_.wall(); }
    // A time already past leaves the clock where it is instead of turning it back, but the sleep
    // is counted all the same.
    asio::awaitable<void> sleep_until(Mono when) override {
        const auto now = clock_.mono();
        if (when > now) clock_.advance(when - now);
        ++sleeps;
        co_return;
    }
    void advance(Duration d) { clock_.advance(d); }
    std::atomic<int> sleeps{0};

  private:
    FakeClock clock_;
};

class FakeHub final : public velkarond::known::Surroundings {
  public:
    FakeClock fake_clock;
    SteppingClock stepping;
    // Not owned: a clock from outside put here must outlive the hub's use of it.
    PeerClock* clock_used = &fake_clock;
    // Counts calls of trusted(), which the paths task test reads as its number of passes; atomic
    // because that task runs on another thread.
    std::atomic<int> passes{0};
    velkarond::Env environment = velkarond::Env::with({});
    std::vector<Theirs> devices;
    std::vector<std::vector<Key32>> group_lists;
    std::uint64_t version = 1;
    std::uint64_t counter = 1;
    ProbeSecrets secrets;
    bool host = false;
    std::map<Key32, Direct> direct;     // by link key
    std::set<Key32> sessions;           // link keys with any session
    std::map<Key32, Duration> ages;     // by link key
    std::vector<std::shared_ptr<FakeContact>> contacts;
    std::vector<std::shared_ptr<ContactSession>> real_contacts;
    // Guards what tasks on other threads record: probes, steps, finds, tasks.
    std::mutex m;
    // When set, spawned tasks run there instead of waiting for run_tasks.
    std::optional<velkaron_platform::runtime::Handle> runner;
    // When set, probes also go out through it.
    std::function<void(std::span<const std::uint8_t>, const SocketAddr&)> wire;
    // Keyed by device key, unlike the maps by link key above. Additions go to book_added alone, so
    // an address a pass reports does not come back from known_addrs.
    std::map<Key32, std::vector<SocketAddr>> book;
    std::vector<std::pair<Key32, SocketAddr>> book_added;
    int book_saves = 0;
    std::vector<SessionRef> admitted;
    std::vector<SocketAddr> found_own;
    bool helping = true;
    std::set<Key32> hosted;
    std::optional<SocketAddr> udp = SocketAddr::v4(10, 0, 0, 5, 7000);
    std::vector<velkarond::networks::Ipv4> locals;
    std::optional<std::vector<velkarond::networks::Subnet>> subnets;
    std::vector<SentProbe> probes;
    std::map<Key32, Mono> used;
    std::set<Key32> using_now;
    std::vector<std::tuple<Key32, std::uint8_t, std::string>> steps;
    std::vector<std::pair<Key32, SocketAddr>> near;
    std::deque<std::function<asio::awaitable<void>()>> tasks;
    // Answers for connects, by address; none: "timed out".
    std::map<std::pair<std::uint16_t, CarrierKind>, std::expected<SessionRef, LinkError>> dials;
    std::vector<std::pair<SocketAddr, CarrierKind>> dialled;

    velkarond::daemon::PeerClock& clock() override { return *clock_used; }
    const velkarond::Env& env() override { return environment; }
    void spawn(std::function<asio::awaitable<void>()> task) override {
        if (runner) {
            runner->spawn(std::move(task));
            return;
        }
        std::lock_guard g(m);
        tasks.push_back(std::move(task));
    }
    std::vector<Theirs> trusted() override {
        ++passes;
        return devices;
    }
    std::vector<std::vector<Key32>> groups(const std::vector<Theirs>&) override { return group_lists; }
    std::uint64_t state_version() override { return version; }
    ProbeSecrets probe_secrets() override { return secrets; }
    bool own_host() override { return host; }
    std::optional<Direct> direct_ip(const Key32& link) override {
        if (auto it = direct.find(link); it != direct.end()) return it->second;
        return std::nullopt;
    }
    // An entry in direct is enough to count as a session, so a test need not list the same key in
    // both places.
    bool has_session(const Key32& link) override { return sessions.contains(link) || direct.contains(link); }
    std::optional<Duration> session_age(const Key32& link) override {
        if (auto it = ages.find(link); it != ages.end()) return it->second;
        return std::nullopt;
    }
    // Built anew at each call, fakes before real sessions, without the closed ones. A session
    // closed during one pass is therefore gone from the list at the next.
    std::vector<std::shared_ptr<ContactSession>> contact_sessions() override {
        std::vector<std::shared_ptr<ContactSession>> out;
        for (const auto& c : contacts) {
            if (!c->is_closed()) out.push_back(c);
        }
        for (const auto& c : real_contacts) {
            if (!c->is_closed()) out.push_back(c);
        }
        return out;
    }
    std::vector<SocketAddr> known_addrs(const Key32& device) override {
        if (auto it = book.find(device); it != book.end()) return it->second;
        return {};
    }
    bool book_add(const Key32& device, const SocketAddr& addr) override {
        book_added.emplace_back(device, addr);
        return true;
    }
    void save_book() override { ++book_saves; }
    void on_session(SessionRef s) override { admitted.push_back(std::move(s)); }
    asio::awaitable<void> discovered(SocketAddr addr) override {
        std::lock_guard g(m);
        found_own.push_back(addr);
        co_return;
    }
    bool helps() override { return helping; }
    std::set<Key32> hosted_present() override { return hosted; }
    std::uint64_t change_counter() override { return counter; }
    std::optional<SocketAddr> udp_addr() override { return udp; }
    std::vector<velkarond::networks::Ipv4> local_v4() override { return locals; }
    std::optional<std::vector<velkarond::networks::Subnet>> link_subnets() override { return subnets; }
    void send_probe(std::span<const std::uint8_t> bytes, const SocketAddr& to) override {
        {
            // The lock ends before wire is called: sending may lead to another record on this hub,
            // and the mutex cannot be taken twice by one thread.
            std::lock_guard g(m);
            probes.push_back(SentProbe{{bytes.begin(), bytes.end()}, to, std::chrono::steady_clock::now()});
        }
        if (wire) wire(bytes, to);
    }
    asio::awaitable<std::expected<SessionRef, LinkError>> connect(SocketAddr addr, CarrierKind carrier,
                                                                const HybridPublicKey&, Duration) override {
        // Noted before the answer is looked up, so failed attempts count too. The lookup uses port
        // and carrier and ignores the IP address and the key: an entry for 7100 over UDP answers
        // for whichever host is dialled on that port.
        dialled.emplace_back(addr, carrier);
        if (auto it = dials.find({addr.port, carrier}); it != dials.end()) co_return it->second;
        co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
    }
    std::map<Key32, Mono> used_at() override { return used; }
    bool in_use(const Key32& identity) override { return using_now.contains(identity); }
    void step(const Key32& identity, std::uint8_t mark, std::string text) override {
        std::lock_guard g(m);
        steps.emplace_back(identity, mark, std::move(text));
    }
    asio::awaitable<void> found_near(Key32 identity, SocketAddr addr) override {
        std::lock_guard g(m);
        near.emplace_back(identity, addr);
        co_return;
    }

    // Runs the spawned tasks to their end, one after the other.
    void run_tasks() {
        // Takes no lock on the queue, so call it when no other thread is spawning. A task that
        // spawns another extends the queue, and the loop runs that one as well.
        velkaron_platform::runtime::Runtime rt(1);
        while (!tasks.empty()) {
            // Kept in a local until block_on returns, because a coroutine made from a lambda reads
            // its captures from the function object, which must outlive it.
            auto t = std::move(tasks.front());
            tasks.pop_front();
            rt.handle().block_on(t());
        }
    }
};

}  // namespace
