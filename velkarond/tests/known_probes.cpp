// Probes and answers: which probes are answered and how often, which
// answers are believed and what each leads to, sweeps of the local network,
// and the bounds that hold against a peer that floods or replays.
#include "contact/discovery.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/tests/known_fixture.hpp"

namespace {

namespace dsc = velkaron_contact::discovery;
using velkarond::known::AskLimit;
using velkarond::known::Known;
using velkarond::known::NonceLimit;
using velkarond::known::on_answer;
using velkarond::known::on_probe;
using velkarond::known::Sent;
using velkarond::known::sweep;

// The secrets work in two directions: a contact's probe is recognised by the secret that contact
// gave (0x33) but answered under the one given out here (0x22). The contact's answers to our own
// probes therefore come under 0x33. Swapping the two breaks both exchanges.
const Key32 own_secret = key(0x11);       // this account's discovery secret
const Key32 given_secret = key(0x22);     // the presence secret this account gives out
const Key32 their_secret = key(0x33);     // the presence secret a contact gave us
const Key32 contact_id = key(0x44);

dsc::Key dkey(const Key32& s) { return dsc::discovery_key(s); }
dsc::Key pkey(const Key32& s) { return dsc::presence_key(s); }

SocketAddr from(std::uint32_t n, std::uint16_t port = 7000) {
    return SocketAddr::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n), port);
}

struct Probes : ::testing::Test {
    FakeHub hub;
    Known known;
    Probes() {
        hub.secrets.discovery = own_secret;
        hub.secrets.presence = given_secret;
        hub.secrets.contacts = {{contact_id, their_secret}};
    }
    // A probe as an own device makes it, and one as the contact's device does.
    dsc::Probe own_probe(std::uint64_t nonce) { return dsc::probe(dkey(own_secret), std::nullopt, nonce); }
    // The discovery part is made from a secret the hub does not hold, so only the presence part
    // can match.
    dsc::Probe contact_probe(std::uint64_t nonce) {
        return dsc::probe(dkey(key(0x99)), std::optional<dsc::KeyView>(pkey(their_secret)), nonce);
    }
    // Counts everything the fake hub was asked to send. Sweeps record their probes in the same
    // list, so a test that mixes the two has to clear it or compare before and after.
    std::size_t answers() const { return hub.probes.size(); }
};

TEST_F(Probes, OwnAndContactProbesAreAnsweredUnderTheirKeys) {
    on_probe(known, hub, own_probe(1), from(1));
    ASSERT_EQ(answers(), 1u);
    EXPECT_TRUE(dsc::answers(hub.probes[0].bytes, own_probe(1), dkey(own_secret)));
    EXPECT_EQ(hub.probes[0].to, from(1));
    on_probe(known, hub, contact_probe(2), from(2));
    ASSERT_EQ(answers(), 2u);
    EXPECT_TRUE(dsc::answers(hub.probes[1].bytes, contact_probe(2), pkey(given_secret)));
    // A stranger's probe, a malformed one and an answer-kind datagram: nothing.
    on_probe(known, hub, dsc::probe(dkey(key(0x77)), std::nullopt, 3), from(3));
    // Nonce and address are both new, so neither limit can be the reason for silence; only the
    // changed byte sets this apart from a probe that is answered.
    auto bad = own_probe(4);
    bad[1] = 1;
    on_probe(known, hub, bad, from(4));
    const auto short_probe = own_probe(5);
    on_probe(known, hub, std::span(short_probe).first(27), from(5));
    EXPECT_EQ(answers(), 2u);
}

// The contact's secret still matches the probe, but without a presence secret of our own there is
// no key to answer under.
TEST_F(Probes, NoPresenceKeyNoContactAnswer) {
    hub.secrets.presence.reset();
    on_probe(known, hub, contact_probe(2), from(2));
    EXPECT_EQ(answers(), 0u);
}

TEST_F(Probes, OwnProbeHeardBackIsIgnored) {
    // The record lists only address 9 while the probe comes back from address 1: it is the probe
    // itself that marks it as ours, not where it arrives from.
    known.sent.push_back(Sent{hub.clock().mono(), {from(9)}, contact_id, own_probe(7), std::nullopt, {}});
    on_probe(known, hub, own_probe(7), from(1));
    EXPECT_EQ(answers(), 0u);
}

TEST_F(Probes, TenAnswersPerAddressAMinute) {
    // Ports differ and one nonce repeats: all count against the one address.
    for (std::uint64_t i = 0; i < 12; ++i) {
        // The twelve nonces are 100 to 110 and then 3, so the nonce limit plays no part: i = 0 to
        // 9 are answered, and 10 and 11 go over the address's ten.
        on_probe(known, hub, own_probe(i == 11 ? 3 : 100 + i), from(1, static_cast<std::uint16_t>(7000 + i)));
    }
    EXPECT_EQ(answers(), 10u);
    hub.fake_clock.advance(59s);
    on_probe(known, hub, own_probe(200), from(1));
    EXPECT_EQ(answers(), 10u);
    // The window runs from the address's first probe and ends at exactly 60 s: at 59 s the probe
    // is still refused, one second later it opens a new window.
    hub.fake_clock.advance(1s);
    on_probe(known, hub, own_probe(201), from(1));
    EXPECT_EQ(answers(), 11u);
}

TEST_F(Probes, ANonceIsAnsweredOnceIn600s) {
    on_probe(known, hub, own_probe(5), from(1));
    // Each try comes from another address, so only the nonce can hold the answer back.
    on_probe(known, hub, own_probe(5), from(2));
    EXPECT_EQ(answers(), 1u);
    hub.fake_clock.advance(599s);
    on_probe(known, hub, own_probe(5), from(3));
    EXPECT_EQ(answers(), 1u);
    // Exactly 600 s after the first sighting the nonce is free again. The refused tries at 0 s and
    // 599 s did not extend the wait, or this one would fail too.
    hub.fake_clock.advance(1s);
    on_probe(known, hub, own_probe(5), from(4));
    EXPECT_EQ(answers(), 2u);
}

TEST_F(Probes, ANewContactSecretIsUsedOnceTheCounterMoved) {
    hub.secrets.contacts.clear();
    on_probe(known, hub, own_probe(1), from(1));  // builds the keys
    hub.secrets.contacts = {{contact_id, their_secret}};
    on_probe(known, hub, contact_probe(2), from(2));
    EXPECT_EQ(answers(), 1u) << "the keys are as they were";
    // Changing the contact list alone left the cached keys in use; they are rebuilt only after
    // these numbers move. The next probe has a new nonce, so the earlier unanswered one cannot
    // affect it.
    ++hub.counter;
    ++hub.version;
    on_probe(known, hub, contact_probe(3), from(2));
    EXPECT_EQ(answers(), 2u);
}

// One captured probe replayed from many source addresses: the per-address
// table keeps at most 4,096 addresses, the one whose window began earliest
// going first.
TEST_F(Probes, ReplayFromManyAddressesKeepsTheTableBounded) {
    const auto probe = own_probe(42);
    // The clock moves 20 ms in all, so no window runs out during the loop and only the cap can
    // shrink the table. Addresses are entered even though their repeated nonce gets no answer.
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        on_probe(known, hub, probe, from(i));
        if (i % 1000 == 0) hub.fake_clock.advance(1ms);
    }
    EXPECT_EQ(known.asked.size(), AskLimit::cap);
    EXPECT_EQ(answers(), 1u);
    // The earliest windows went: address 0 starts a new one with a count of 1.
    AskLimit limit;
    const Mono t{std::chrono::hours(1)};
    for (std::uint32_t i = 0; i < AskLimit::cap; ++i) {
        // Address i opens its window at t + i ms, so address 0 is the earliest and the last opens
        // at t + 4.095 s. At t + 5 s every window is open and the table is exactly full. Address 0
        // alone uses up its ten.
        for (int k = 0; k < (i == 0 ? 10 : 1); ++k) EXPECT_TRUE(limit.count(from(i), t + std::chrono::milliseconds(i)));
    }
    EXPECT_FALSE(limit.count(from(0), t + 5s)) << "address 0 has had its ten";
    // A new address in a full table pushes out the earliest window, which is address 0's. The
    // refusal above must be checked first, since from here on address 0 has no count left.
    EXPECT_TRUE(limit.count(from(999'999), t + 5s));
    EXPECT_EQ(limit.size(), AskLimit::cap);
    EXPECT_TRUE(limit.count(from(0), t + 5s)) << "address 0 began earliest and was dropped";
}

TEST(KnownNonceLimit, Holds4096) {
    NonceLimit limit;
    const Mono t{std::chrono::hours(1)};
    // All 5,000 nonces share one instant, so the table must drop entries by cap and not by age.
    // The first 904 (0 to 903) have gone by the end, which is why 0 counts as new again while 4999
    // is still remembered.
    for (std::uint64_t n = 0; n < 5000; ++n) EXPECT_TRUE(limit.first(n, t));
    EXPECT_EQ(limit.size(), NonceLimit::cap);
    EXPECT_TRUE(limit.first(0, t)) << "the oldest went";
    EXPECT_FALSE(limit.first(4999, t));
}

// Adds answers to the probe fixture. The one probe carries both the own discovery key and the
// presence key given out, so an own device and a contact can each answer it, under different keys.
struct Answers : Probes {
    dsc::Probe sent_probe = dsc::probe(dkey(own_secret), std::optional<dsc::KeyView>(pkey(given_secret)), 77);
    // Only records the probe as sent; nothing goes out. A device marks it as the check of that
    // device's path, and no device marks it as part of a sweep.
    void send(std::vector<SocketAddr> to, std::optional<Key32> device) {
        known.sent.push_back(Sent{hub.clock().mono(), std::move(to), contact_id, sent_probe, device, {}});
    }
    dsc::ProbeAnswer own_answer() { return dsc::probe_answer(dkey(own_secret), sent_probe); }
    dsc::ProbeAnswer contact_answer() { return dsc::probe_answer(pkey(their_secret), sent_probe); }
};

TEST_F(Answers, APathAnswerConfirmsThePath) {
    known.confirm(key(5), contact_id, from(1), hub.clock().mono(), 0, 1800s);
    {
        std::lock_guard g(known.paths_mutex);
        // Gives the path one miss, so that the answer's effect shows as a fall from 1 to 0. The
        // inner braces release the mutex before on_answer runs.
        known.paths[key(5)].missed(hub.clock().mono());
    }
    send({from(1)}, key(5));
    on_answer(known, hub, contact_answer(), from(1));
    EXPECT_EQ(known.path(key(5))->misses, 0u);
    EXPECT_TRUE(hub.tasks.empty());
}

TEST_F(Answers, WrongAddressLateOrForgedAnswersAreIgnored) {
    known.confirm(key(5), contact_id, from(1), hub.clock().mono(), 0, 1800s);
    {
        std::lock_guard g(known.paths_mutex);
        known.paths[key(5)].missed(hub.clock().mono());
    }
    send({from(1)}, key(5));
    // Each of these four differs from a good answer in one respect: another address, another port,
    // the own-device key on a path probe, or a secret nobody here holds. None may clear the miss.
    on_answer(known, hub, contact_answer(), from(2));
    on_answer(known, hub, contact_answer(), from(1, 7001));
    on_answer(known, hub, own_answer(), from(1)) ;  // own key on a path probe
    on_answer(known, hub, dsc::probe_answer(pkey(key(0x55)), sent_probe), from(1));
    EXPECT_EQ(known.path(key(5))->misses, 1u);
    // At 5 s even the right answer from the right address is too late, and handling it also drops
    // the expired record.
    hub.fake_clock.advance(5s);
    on_answer(known, hub, contact_answer(), from(1));
    EXPECT_EQ(known.path(key(5))->misses, 1u);
    EXPECT_TRUE(known.sent.empty());
}

TEST_F(Answers, SweepAnswersGoToDiscoveryAndRendezvous) {
    send({from(1), from(2)}, std::nullopt);
    on_answer(known, hub, own_answer(), from(1));
    on_answer(known, hub, contact_answer(), from(2));
    // on_answer only queues the work for discovery and rendezvous; the fake hub holds the tasks
    // until they are run here.
    hub.run_tasks();
    EXPECT_EQ(hub.found_own, (std::vector<SocketAddr>{from(1)}));
    ASSERT_EQ(hub.near.size(), 1u);
    EXPECT_EQ(hub.near[0], (std::pair{contact_id, from(2)}));
    ASSERT_EQ(hub.steps.size(), 1u);
    EXPECT_EQ(hub.steps[0], (std::tuple{contact_id, std::uint8_t{1}, std::string("found on this network at 10.0.0.2:7000")}));
}

// Each copy of an answer used to make a discovery dial, a found_near task
// and an info line; now each (probe, sender) is acted on once.
TEST_F(Answers, ReplayedAnswersAreActedOnOnce) {
    send({from(1), from(2)}, std::nullopt);
    for (int i = 0; i < 100; ++i) {
        on_answer(known, hub, contact_answer(), from(1));
        on_answer(known, hub, own_answer(), from(2));
    }
    // One task for each sender, however many copies arrive. Only the contact's answer adds a step,
    // hence one step against two tasks.
    EXPECT_EQ(hub.tasks.size(), 2u);
    EXPECT_EQ(hub.steps.size(), 1u);
}

struct Sweeps : Probes {
    Sweeps() {
        hub.clock_used = &hub.stepping;
        hub.udp = SocketAddr::v4(0, 0, 0, 0, 7000);
        hub.locals = {{10, 0, 0, 5}};
        hub.subnets = std::vector<velkarond::networks::Subnet>{{{10, 0, 0, 0}, {255, 255, 255, 0}}};
    }
    void run() {
        velkaron_platform::runtime::Runtime rt(1);
        rt.handle().block_on(sweep(known, hub, contact_id));
    }
    // Five own addresses on five /24s and two ports: 2,530 targets.
    void wide() {
        // Five addresses times 253 neighbours is 1,265, doubled by port 7100 from the confirmed
        // path: 2,530 targets, which is above the cap of 2,048.
        hub.locals.clear();
        for (std::uint8_t i = 0; i < 5; ++i) hub.locals.push_back({10, 0, i, 5});
        hub.subnets.reset();
        known.confirm(key(5), contact_id, SocketAddr::v4(10, 0, 0, 9, 7100), hub.clock().mono(), 0, 1800s);
    }
};

TEST_F(Sweeps, A24SweepsIn64sWithTheEndpointAndPathPorts) {
    run();
    EXPECT_EQ(hub.probes.size(), 253u);
    // 253 is three full batches of 64 and a rest of 61, and the rest is followed by no pause.
    EXPECT_EQ(hub.stepping.sleeps.load(), 3) << "a 20 ms pause after each 64";
    ASSERT_EQ(hub.steps.size(), 1u);
    EXPECT_EQ(std::get<2>(hub.steps[0]), "probing this network: 253 addresses, port 7000");
    ASSERT_EQ(known.sent.size(), 1u);
    EXPECT_EQ(known.sent[0].addrs.size(), 253u);
    EXPECT_EQ(known.sent[0].at, hub.stepping.mono());
    // Within 300 s, nothing; after, a sweep with the path's port too.
    hub.stepping.advance(299s);
    run();
    EXPECT_EQ(hub.probes.size(), 253u);
    known.confirm(key(5), contact_id, SocketAddr::v4(10, 0, 0, 9, 7100), hub.clock().mono(), 0, 1800s);
    hub.stepping.advance(1s);
    run();
    // The list is never cleared here: 253 from the first sweep and 506 from the second, which
    // covers two ports, make 759.
    EXPECT_EQ(hub.probes.size(), 253u * 3);
    EXPECT_EQ(std::get<2>(hub.steps.back()), "probing this network: 253 addresses, ports 7000, 7100");
}

TEST_F(Sweeps, AtMost2048TargetsAndNoneUnderTheGatewayVariable) {
    wide();
    run();
    // The cap counts address and port pairs, so two ports leave room for 1,024 addresses.
    EXPECT_EQ(hub.probes.size(), 2048u);
    EXPECT_EQ(std::get<2>(hub.steps.back()), "probing this network: 1024 addresses, ports 7000, 7100");
    // A fresh state has no sweep on record, so the 300 s limit cannot explain the silence below;
    // the variable does.
    Known other;
    hub.probes.clear();
    hub.environment = velkarond::Env::with({{"VELKARON_TEST_UDP_GATEWAY", "1"}});
    velkaron_platform::runtime::Runtime rt(1);
    rt.handle().block_on(sweep(other, hub, contact_id));
    EXPECT_TRUE(hub.probes.empty());
}

// The bounds a flooding or replaying peer meets, one row each: what it
// sends and the most it gets out of this device.
TEST_F(Sweeps, BoundsAgainstAHostilePeer) {
    struct Row {
        const char* what;
        std::function<std::size_t()> flood;
        std::size_t most;
    };
    // The rows run in order on one shared state and some build on earlier ones, so moving a row
    // changes what it measures. Each limit is a ceiling, not an exact count.
    const std::vector<Row> rows{
        {"nonces remembered", [&] {
             for (std::uint64_t n = 0; n < 10'000; ++n) on_probe(known, hub, own_probe(n), from(static_cast<std::uint32_t>(n)));
             return known.answered.size();
         }, 4096},
        {"answers a minute to one address", [&] {
             const auto before = answers();
             // The nonces are new and the address lies outside the first row's 0 to 9,999, so the
             // only bound in play is the count per address.
             for (std::uint64_t n = 0; n < 1000; ++n) on_probe(known, hub, own_probe(50'000 + n), from(123'456));
             return answers() - before;
         }, 10},
        {"addresses counted", [&] { return known.asked.size(); }, 4096},
        {"probes of one sweep", [&] {
             hub.probes.clear();
             wide();
             run();
             return hub.probes.size();
         }, 2048},
        {"sweeps in 300 s", [&] {
             // The row above has just swept. These 20 runs fall 0 to 190 s after it, all within
             // the 300 s, so none may add a record.
             std::size_t made = 0;
             for (int i = 0; i < 20; ++i) {
                 const auto before = known.sent.size();
                 run();
                 made += known.sent.size() - before;
                 hub.stepping.advance(10s);
             }
             return made;
         }, 0},
        {"hand-overs to rendezvous per swept address", [&] {
             // Clears earlier records and tasks so that only the probe added here can match and
             // only its hand-over is counted.
             known.sent.clear();
             hub.tasks.clear();
             const auto p = dsc::probe(dkey(own_secret), std::optional<dsc::KeyView>(pkey(given_secret)), 9);
             known.sent.push_back(Sent{hub.clock().mono(), {from(1)}, contact_id, p, std::nullopt, {}});
             for (int i = 0; i < 1000; ++i) on_answer(known, hub, dsc::probe_answer(pkey(their_secret), p), from(1));
             return hub.tasks.size();
         }, 1},
    };
    for (const auto& row : rows) EXPECT_LE(row.flood(), row.most) << row.what;
}

}  // namespace
