// LAN discovery on a fake multicast DNS: the setup from the settings, the
// bounded sighting table, services found, own devices dialled at the
// address found, and the task's retries.

#include "velkarond/peers/discovery.hpp"

#include <future>

#include "velkarond/tests/sessions_hub.hpp"

namespace {

using velkarond::daemon::Discovery;
using velkarond::daemon::DiscoveryInputs;
using velkarond::daemon::FoundService;
using velkarond::daemon::Lan;
using velkarond::daemon::MdnsSetup;
using velkarond::daemon::Sightings;
using velkarond::daemon::mdns_config;
using velkaron_link::LinkError;

// make_address throws on text that is not an address, so a mistyped literal fails the test that
// uses it.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

SocketAddr listening_at(const char* text, std::uint16_t port) {
    return velkaron_link::carrier::socket_addr(asio::ip::udp::endpoint(ip(text), port));
}

TEST(SessionsMdnsConfig, FollowsSettingsAndTheListenAddress) {
    struct Row {
        const char* name;
        std::function<void(DiscoveryInputs&)> change;
        // No value means that mdns_config must give no setup at all for the row.
        std::optional<const char*> interface;
        std::uint16_t port = 5353;
    };
    const Row rows[] = {
        {"IPv4 any", [](auto&) {}, "0.0.0.0"},
        {"IPv4 address", [](auto& in) { in.listening = listening_at("10.1.2.3", 7171); }, "10.1.2.3"},
        {"IPv6 any", [](auto& in) { in.listening = listening_at("::", 7171); }, "0.0.0.0"},
        {"IPv4-mapped", [](auto& in) { in.listening = listening_at("::ffff:10.0.0.5", 7171); }, "10.0.0.5"},
        {"other IPv6", [](auto& in) { in.listening = listening_at("2001:db8::1", 7171); }, std::nullopt},
        {"test interface", [](auto& in) {
             in.listening = listening_at("2001:db8::1", 7171);
             in.test_interface = "127.0.0.2";
         }, "127.0.0.2"},
        {"bad test interface", [](auto& in) { in.test_interface = "eth0"; }, std::nullopt},
        {"switched off", [](auto& in) { in.discovery = false; }, std::nullopt},
        {"off for this run", [](auto& in) { in.no_discovery = true; }, std::nullopt},
        {"not listening", [](auto& in) { in.listening.reset(); }, std::nullopt},
        {"this run's port", [](auto& in) { in.run_mdns_port = 5454; }, "0.0.0.0", 5454},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DiscoveryInputs in;
        in.listening = listening_at("0.0.0.0", 7171);
        row.change(in);
        const auto setup = mdns_config(in);
        // Compares presence first, since the checks below dereference both optionals. A mismatch
        // ends the whole test, not just this row.
        ASSERT_EQ(setup.has_value(), row.interface.has_value());
        // Both are empty here, which is what the row wanted, and there is nothing left to compare.
        if (!setup) continue;
        EXPECT_EQ(setup->interface, asio::ip::make_address_v4(*row.interface));
        EXPECT_EQ(setup->group, asio::ip::make_address_v4("224.0.0.251"));
        EXPECT_EQ(setup->port, row.port);
    }
}

TEST(SessionsSightings, EightChecksPerAddressAndABoundedTable) {
    FakeClock clock;
    Sightings seen(2);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(seen.admit(ip("10.0.0.1"), clock.mono()));
    EXPECT_FALSE(seen.admit(ip("10.0.0.1"), clock.mono())) << "the ninth within 10 s";
    // A second address has its own count, so it gets in although the first has just been turned
    // away. It also takes the last place in the table.
    EXPECT_TRUE(seen.admit(ip("10.0.0.2"), clock.mono()));
    EXPECT_FALSE(seen.admit(ip("10.0.0.3"), clock.mono())) << "a new address while full";
    // Exactly 10 s is enough: a sighting that is 10 s old no longer counts.
    clock.advance(10s);
    EXPECT_TRUE(seen.admit(ip("10.0.0.3"), clock.mono())) << "old sightings are gone";
    EXPECT_TRUE(seen.admit(ip("10.0.0.1"), clock.mono())) << "the count starts again";
    EXPECT_EQ(seen.size(), 2u);
}

// Announces and browses as a test scripts; tags are valid when they say so.
class FakeLan final : public Lan {
  public:
    // Every browser reads the one queue of its FakeLan, so a service not yet taken stays there for
    // a browser opened later. The pointer does not own, so the FakeLan must outlive its browsers.
    class FakeBrowser final : public Browser {
      public:
        explicit FakeBrowser(FakeLan* lan) : lan_(lan) {}
        // Waits until a service is queued and never returns nullopt, so to the code under test
        // this browser does not end by itself.
        asio::awaitable<std::optional<FoundService>> next() override {
            for (;;) {
                {
                    // The lock lives in its own block so that it is released before the wait
                    // below. Held across the suspension, it would keep deliver from ever queueing
                    // the service waited for.
                    std::lock_guard g(lan_->mutex);
                    if (!lan_->queue.empty()) {
                        auto f = lan_->queue.front();
                        lan_->queue.pop_front();
                        co_return f;
                    }
                }
                // The wake-up carries no service, so the loop goes back to look in the queue.
                co_await lan_->arrived.notified();
            }
        }

      private:
        FakeLan* lan_;
    };

    // Counts every attempt, failed ones too. With fail_announce at 2, attempts one and two fail
    // and the third succeeds, leaving announces at 3.
    std::expected<Announcer, std::string> announce(const MdnsSetup&, const Key32&, const std::optional<Key32>&,
                                                   std::uint16_t, PeerClock::Duration) override {
        std::lock_guard g(mutex);
        ++announces;
        if (fail_announce > 0) {
            --fail_announce;
            return std::unexpected(std::string("no route"));
        }
        // The handle only has to exist for the caller to hold. Nothing in this fake depends on
        // when it is dropped.
        return std::make_shared<int>(0);
    }
    // Never fails, so browses counts the times that discovery got as far as opening a browser.
    std::expected<std::unique_ptr<Browser>, std::string> browse(const MdnsSetup&, PeerClock::Duration) override {
        std::lock_guard g(mutex);
        ++browses;
        return std::make_unique<FakeBrowser>(this);
    }
    // The key is the secret itself, so two secrets differ exactly when their discovery keys do.
    Key32 discovery_key(const Key32& secret) override { return secret; }
    bool check_device_txt(const Key32&, std::string_view txt) override { return txt == "d=valid"; }
    // The tag names the first byte of the key as a character: key('x') is matched by "c=x" and not
    // by "c=y".
    bool check_tag_txt(std::string_view, const Key32& key, std::string_view txt) override {
        return txt == "c=" + std::string(1, static_cast<char>(key[0]));
    }
    // Queues before it notifies, so that a woken browser finds the service, and notifies outside
    // the lock, so that it need not wait for the mutex.
    void deliver(FoundService f) {
        {
            std::lock_guard g(mutex);
            queue.push_back(std::move(f));
        }
        arrived.notify_one();
    }
    // Takes a member pointer, as in count(&FakeLan::browses), so that one locked read serves every
    // counter. The discovery task changes them on the runtime's thread while the test polls.
    int count(int FakeLan::*field) {
        std::lock_guard g(mutex);
        return this->*field;
    }

    // Guards the queue and the three counters below.
    std::mutex mutex;
    std::deque<FoundService> queue;
    velkaron_platform::notify::Notify arrived;
    int announces = 0;
    int browses = 0;
    int fail_announce = 0;
};

// Sets up one device of our own, known by its link key in the dial view and by its link
// fingerprint in the roster, with a Discovery wired to a FakeLan.
class SessionsDiscovery : public HubFixture {
  public:
    SessionsDiscovery() {
        std::lock_guard g(roster->mutex);
        roster->view.identity = true;
        roster->view.own.push_back({device, link.public_key()});
        // Sessions made by answers() carry this fingerprint, and own_device turns it back into the
        // device.
        roster->own[finger] = device;
        dialer->listen = listening_at("0.0.0.0", 7171);
    }

    // The callbacks read the fixture's members when they are called, not now, so a test can change
    // secret or inputs after the Discovery is made.
    std::shared_ptr<Discovery> make_discovery() {
        velkarond::daemon::DiscoveryCore core;
        core.discovery_secret = [this] { return secret; };
        // Every IPv4 address counts as local and no IPv6 address does, which lets a test choose
        // the answer by the address it delivers.
        core.on_local_link = [](const asio::ip::address& a) { return a.is_v4(); };
        // Never moves, so to this Discovery the core's state looks unchanged for the whole test.
        core.fingerprint = [] { return std::uint64_t{1}; };
        // One contact, key(0x50), whose presence key starts with 'x'. FakeLan therefore matches it
        // with the tag "c=x".
        core.presence_values = [] { return std::vector<std::pair<Key32, Key32>>{{key(0x50), key('x')}}; };
        core.found_near = [this](const Key32& person, const SocketAddr&) {
            std::lock_guard g(rec.mutex);
            near.push_back(person);
        };
        return std::make_shared<Discovery>(sessions, lan, std::move(core), [this] { return inputs; },
                                           stopping.subscribe());
    }
    // Makes a new session at each dial. Its peer key is the X25519 part of link and its
    // fingerprint is finger, so the hub can recognise it as device.
    std::function<FakeDialer::Outcome()> answers() {
        return [this]() -> FakeDialer::Outcome {
            auto s = std::make_shared<FakeSession>(link.public_key().x25519());
            s->with_fingerprint(finger);
            return s;
        };
    }
    // Returns a copy taken under the lock, so a test can inspect it while the dialler goes on
    // recording.
    std::vector<FakeDialer::Call> calls() {
        std::lock_guard g(dialer->mutex);
        return dialer->calls;
    }
    // Hands one service straight to the handler, past FakeLan's queue and the task, and returns
    // when it is fully handled. Tests can therefore check the result at once, without polling.
    void found(FoundService f) { runtime.handle().block_on(discovery->found(f)); }

    velkaron_crypto::hybrid::HybridKeyPair link = velkaron_crypto::hybrid::HybridKeyPair::generate();
    Key32 device = key(0xd1);
    Key32 finger = key(0xf1);
    std::optional<Key32> secret = key(0x5e);
    DiscoveryInputs inputs = [] {
        DiscoveryInputs in;
        in.listening = listening_at("0.0.0.0", 7171);
        in.listen = "0.0.0.0:7171";
        return in;
    }();
    std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();
    velkaron_platform::watch::Sender<bool> stopping{false};
    std::vector<Key32> near;
    // Stays the last member: initialisers run in order of declaration, and make_discovery already
    // uses lan and stopping while it runs.
    std::shared_ptr<Discovery> discovery = make_discovery();
};

// Follows one own device from addresses that must not be dialled, through a fallback from UDP to
// TCP, to a session that makes further dials needless.
TEST_F(SessionsDiscovery, OwnDevicesAreDialledAtTheAddressFound) {
    found({{"d=valid"}, 7171, ip("127.0.0.1")});  // this device heard back
    found({{"d=valid"}, 7171, ip("fe80::1")});    // never on a local link
    EXPECT_TRUE(calls().empty());

    // The script is keyed by port and carrier, so the two attempts at port 7171 can end
    // differently.
    dialer->script[{7171, CarrierKind::Udp}] = [] {
        return FakeDialer::Outcome(std::unexpected(LinkError::of(LinkError::Kind::Rejected)));
    };
    dialer->script[{7171, CarrierKind::Tcp}] = answers();
    // The valid tag is the second text, so all texts must be looked through. The port equals our
    // own listening port, which alone must not make the service count as this device.
    found({{"x=1", "d=valid"}, 7171, ip("10.0.0.8")});  // the same port on another machine
    const auto made = calls();
    ASSERT_EQ(made.size(), 2u) << "rejected over UDP, then TCP";
    EXPECT_EQ(made[1].carrier, CarrierKind::Tcp);
    EXPECT_EQ(made[1].addr, listening_at("10.0.0.8", 7171));
    EXPECT_TRUE(sessions->is_online(link.public_key().x25519()));
    // The dial must no longer be marked as under way once it has succeeded, after the failed UDP
    // attempt as well.
    EXPECT_FALSE(sessions->dialling(device));
    {
        std::lock_guard g(rec.mutex);
        ASSERT_EQ(rec.learnt.size(), 1u);
        // Written by hand, because the next step needs the book to name this address already,
        // besides the session being up.
        rec.book[device].addrs = {"10.0.0.8:7171"};
    }

    // In session and named at that address in the book: nothing to do.
    found({{"d=valid"}, 7171, ip("10.0.0.8")});
    EXPECT_EQ(calls().size(), 2u);
}

// Contrast with the test above: Rejected moves on to TCP, while a link closed with a reason, here
// a refused device proof, ends the attempt after one call.
TEST_F(SessionsDiscovery, AClosedUdpAttemptIsNotRetriedOverTcp) {
    dialer->script[{7000, CarrierKind::Udp}] = [] {
        return FakeDialer::Outcome(std::unexpected(LinkError::closed(CloseReason::of(CloseReason::Kind::DeviceProofRejected))));
    };
    found({{"d=valid"}, 7000, ip("10.0.0.8")});
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SessionsDiscovery, ContactTagsGoToRendezvousAtMostEightTimes) {
    for (int i = 0; i < 12; ++i) found({{"c=x"}, 7000, ip("10.0.0.9")});
    found({{"c=y"}, 7000, ip("10.0.0.10")});  // matches nobody
    found({{"c"}, 7000, ip("10.0.0.11")});    // no tag
    std::lock_guard g(rec.mutex);
    EXPECT_EQ(near.size(), 8u);
    EXPECT_EQ(near[0], key(0x50));
    // calls() takes the dialler's mutex, not rec.mutex held here, so there is no deadlock.
    EXPECT_TRUE(calls().empty());
}

// Takes the conditions away one by one. Switched off or without a secret, discovery_started stays
// false and a later call can still start it.
TEST_F(SessionsDiscovery, StartsOnceWhenAllowed) {
    inputs.discovery = false;
    discovery->start_discovery();
    EXPECT_FALSE(sessions->discovery_started.load());
    inputs.discovery = true;
    secret.reset();
    discovery->start_discovery();
    EXPECT_FALSE(sessions->discovery_started.load()) << "no secret yet: a later pass tries again";

    secret = key(0x5e);
    // An IPv6 address with no IPv4 form gives no mDNS setup, so discovery is allowed but has
    // nothing to run on. The flag is set and nothing is announced.
    inputs.listening = listening_at("2001:db8::1", 7171);
    discovery->start_discovery();
    EXPECT_TRUE(sessions->discovery_started.load()) << "set even when it cannot run";
    EXPECT_EQ(lan->count(&FakeLan::announces), 0);
}

// Two failed announcements separate the two ways out of the retry wait: the first ends by the
// clock, the second by a network change.
TEST_F(SessionsDiscovery, TheTaskRetriesAfterTenSecondsAndOnNetworkChanges) {
    {
        std::lock_guard g(lan->mutex);
        lan->fail_announce = 2;
    }
    discovery->start_discovery();
    // Waits for the sleeper as well as the count. If the clock moved before the task had begun its
    // 10 s wait, that wait would start from the later time and the advance would be lost on it.
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 1 && clock.sleeping() >= 1; }));
    clock.advance(10s);
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 2; }));
    sessions->network_changed("told");  // wakes the task before its 10 s
    // The third announcement succeeds, and only then is a browser opened. The clock has not moved
    // since the second, so the change alone woke the task.
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::browses) == 1; }));

    // Set before the service is delivered, because the task may dial as soon as it hears it.
    dialer->script[{7171, CarrierKind::Udp}] = answers();
    lan->deliver({{"d=valid"}, 7171, ip("10.0.0.8")});
    ASSERT_TRUE(eventually([&] { return sessions->is_online(link.public_key().x25519()); }));

    sessions->network_changed("woke");  // opens again
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::browses) == 2; }));
    stopping.send(true);
}

// What a discovery's core was asked, and the secret it gives.
struct Held {
    // Guards everything below: the core's callbacks run on the runtime's thread while the test
    // reads and changes the fields.
    std::mutex mutex;
    Key32 secret = key(0x5e);
    int local_link_looks = 0;
    int near = 0;
    // Whether the tables changed since asked; none: their changes are not heard.
    std::optional<bool> moved;
    int asked = 0;
    // The core's fingerprint, which moves with every change of its state,
    // and how often the secrets were read.
    std::uint64_t state = 1;
    int secret_reads = 0;
};

// The callbacks share ownership of held, so it lives as long as the Discovery that holds them.
velkarond::daemon::DiscoveryCore counting_core(const std::shared_ptr<Held>& held) {
    velkarond::daemon::DiscoveryCore core;
    core.discovery_secret = [held]() -> std::optional<Key32> {
        std::lock_guard g(held->mutex);
        ++held->secret_reads;
        return held->secret;
    };
    core.on_local_link = [held](const asio::ip::address& a) {
        std::lock_guard g(held->mutex);
        ++held->local_link_looks;
        return a.is_v4();
    };
    // Decided once, here. A test that wants links_moved must give moved a value before it calls
    // this; setting it later installs nothing.
    if (held->moved) {
        core.links_moved = [held] {
            std::lock_guard g(held->mutex);
            ++held->asked;
            // Reports a change once and clears it, so just the first to ask after a change hears
            // of it.
            return std::exchange(*held->moved, false);
        };
    }
    core.fingerprint = [held] {
        std::lock_guard g(held->mutex);
        return held->state;
    };
    core.presence_values = [] { return std::vector<std::pair<Key32, Key32>>{{key(0x50), key('x')}}; };
    core.found_near = [held](const Key32&, const SocketAddr&) {
        std::lock_guard g(held->mutex);
        ++held->near;
    };
    return core;
}

// Uses a clock moved in steps of 2 s, one tick each, and tells what a tick did from the counters
// in Held.
TEST_F(SessionsDiscovery, ATickAnnouncesAgainOnlyWhenASecretChanged) {
    auto held = std::make_shared<Held>();
    auto d = std::make_shared<Discovery>(sessions, lan, counting_core(held), [this] { return inputs; },
                                         stopping.subscribe());
    const auto looks = [&] {
        std::lock_guard g(held->mutex);
        return held->local_link_looks;
    };
    const auto nearby = [&] {
        std::lock_guard g(held->mutex);
        return held->near;
    };
    const auto read = [&](int Held::*field) {
        std::lock_guard g(held->mutex);
        return (*held).*field;
    };
    d->start_discovery();
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 1 && clock.sleeping() >= 1; }));
    // Lets each tick go back to sleep before the next step. One advance of 6 s would wake the
    // sleeper once, not three times.
    for (int i = 0; i < 3; ++i) {
        clock.advance(2s);
        ASSERT_TRUE(eventually([&] { return clock.sleeping() >= 1; }));
    }
    // Heard twice between two ticks, an address is looked up once; after a
    // tick, afresh. A contact's tag from another address marks the end of
    // each batch: services are handled one at a time, in order.
    lan->deliver({{"x=other"}, 7000, ip("10.0.0.9")});
    lan->deliver({{"x=other"}, 7000, ip("10.0.0.9")});
    lan->deliver({{"c=x"}, 7000, ip("10.0.0.7")});
    ASSERT_TRUE(eventually([&] { return nearby() == 1; }));
    EXPECT_EQ(looks(), 2);
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.sleeping() >= 1; }));
    lan->deliver({{"x=other"}, 7000, ip("10.0.0.9")});
    lan->deliver({{"c=x"}, 7000, ip("10.0.0.6")});
    ASSERT_TRUE(eventually([&] { return nearby() == 2; }));
    EXPECT_EQ(looks(), 4);
    EXPECT_EQ(lan->count(&FakeLan::announces), 1) << "ticks with nothing changed announce nothing";
    // Taken as a baseline, since starting and the earlier ticks may have read the secret any
    // number of times.
    const int reads = read(&Held::secret_reads);
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.sleeping() >= 1; }));
    EXPECT_EQ(read(&Held::secret_reads), reads) << "a tick with the core's state unmoved reads no secret";

    {
        // Secret and state change under one lock, so whoever sees the moved state also finds the
        // new secret.
        std::lock_guard g(held->mutex);
        held->secret = key(0x5f);
        ++held->state;
    }
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 2; })) << "a changed secret is announced";
    // One more tick, to show that the new secret is announced once and not at every tick from then
    // on.
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.sleeping() >= 1; }));
    EXPECT_EQ(lan->count(&FakeLan::announces), 2);
    stopping.send(true);
}

// Holds the runtime's one loop thread until dropped, so that the wake-ups
// sent meanwhile run in the order they were sent.
class LoopHeld {
  public:
    explicit LoopHeld(velkaron_platform::runtime::Runtime& runtime) {
        // The handler captures the state by shared pointer, since it may still be queued or
        // waiting when the LoopHeld is gone.
        asio::post(runtime.handle().context(), [state = state_] {
            state->entered.set_value();
            state->released.wait();
        });
    }
    // Lets the loop thread go, also when a failed ASSERT leaves the scope early. Without it the
    // handler would block the runtime for good.
    ~LoopHeld() { state_->release.set_value(); }
    // True once the loop thread is inside the handler. Before that the loop may still run other
    // work, and the order of the wake-ups would not be fixed.
    bool holding() { return entered_.wait_for(10s) == std::future_status::ready; }

  private:
    struct State {
        std::promise<void> entered;
        std::promise<void> release;
        // Needs release to be constructed first, so it must stay below it.
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<void> entered_ = state_->entered.get_future();
};

// A service heard and the tick that finds a new secret wake the task in
// one turn, the service first: the tick's timer has fired, so it still runs
// and adopts the secret as the service wins the wait. The secret is
// announced all the same; the next tick would find nothing moved.
TEST_F(SessionsDiscovery, ASecretAdoptedAsAServiceWinsTheWaitIsAnnounced) {
    auto held = std::make_shared<Held>();
    auto d = std::make_shared<Discovery>(sessions, lan, counting_core(held), [this] { return inputs; },
                                         stopping.subscribe());
    d->start_discovery();
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 1 && clock.sleeping() >= 1; }));
    {
        // The inner scope bounds the hold: at its closing brace the thread is freed and meets both
        // wake-ups together.
        LoopHeld loop(runtime);
        ASSERT_TRUE(loop.holding());
        {
            std::lock_guard g(held->mutex);
            held->secret = key(0x5f);
            ++held->state;
        }
        // Must come before the advance, because the order of these two calls decides which wake-up
        // runs first.
        lan->deliver({{"c=x"}, 7000, ip("10.0.0.7")});
        clock.advance(2s);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(held->mutex);
        return held->near == 1;
    }));
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 2; })) << "the new secret is announced";
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.sleeping() >= 1; }));
    EXPECT_EQ(lan->count(&FakeLan::announces), 2);
    stopping.send(true);
}

// Where the tables' changes are heard, what they said of an address is
// kept across ticks, and looked up again once they changed.
TEST_F(SessionsDiscovery, AnAddressIsLookedUpAgainOnlyAfterTheTablesChanged) {
    auto held = std::make_shared<Held>();
    // Set before counting_core is called, so that links_moved is installed; false means no change
    // so far.
    held->moved = false;
    auto d = std::make_shared<Discovery>(sessions, lan, counting_core(held), [this] { return inputs; },
                                         stopping.subscribe());
    const auto read = [&](int Held::*field) {
        std::lock_guard g(held->mutex);
        return (*held).*field;
    };
    d->start_discovery();
    ASSERT_TRUE(eventually([&] { return lan->count(&FakeLan::announces) == 1 && clock.sleeping() >= 1; }));
    // A contact's tag marks the end of each batch: services are handled one
    // at a time, in order.
    const auto batch = [&](int n) {
        lan->deliver({{"x=other"}, 7000, ip("10.0.0.9")});
        lan->deliver({{"c=x"}, 7000, ip("10.0.0.7")});
        return eventually([&] { return read(&Held::near) == n; });
    };
    ASSERT_TRUE(batch(1));
    EXPECT_EQ(read(&Held::local_link_looks), 2);
    for (int i = 0; i < 3; ++i) {
        clock.advance(2s);
        ASSERT_TRUE(eventually([&] { return clock.sleeping() >= 1; }));
    }
    ASSERT_TRUE(batch(2));
    EXPECT_EQ(read(&Held::local_link_looks), 2) << "ticks alone forget nothing";
    // Two batches of two services each make at least 4 questions.
    EXPECT_GE(read(&Held::asked), 4) << "every service heard asks";

    {
        std::lock_guard g(held->mutex);
        // The first service of the next batch hears of the change and clears it, yet both
        // addresses must be looked up again: 2 + 2 = 4. The batch after that adds none.
        held->moved = true;
    }
    ASSERT_TRUE(batch(3));
    EXPECT_EQ(read(&Held::local_link_looks), 4) << "a change of the tables: both looked up again";
    ASSERT_TRUE(batch(4));
    EXPECT_EQ(read(&Held::local_link_looks), 4);
    stopping.send(true);
}

}  // namespace
