// Dialling a sighted device over the in-memory radio: an own device's
// sighting leading to a session, three targets on one channel where the
// second answers, and the ways a dial fails.

#include "crypto/random.hpp"
#include "velkarond/tests/bluetooth_own.hpp"

namespace {

using velkaron_link::carrier::CarrierKind;
using velkaron_link::carrier::SocketAddr;
using velkaron_link::endpoint::Target;

velkarond::daemon::Key32 random_key() {
    velkarond::daemon::Key32 k{};
    velkaron_crypto::random::fill_random(k);
    return k;
}

// A target on the radio for a key nobody holds, given up on after `limit`.
Target nobody(std::chrono::milliseconds limit) {
    auto t = Target::make(SocketAddr{}, CarrierKind::Ble,
                          velkaron_crypto::hybrid::HybridKeyPair::generate().public_key());
    t.limit = limit;
    return t;
}

TEST_F(BluetoothOwnDevices, OwnSightingLeadsToASession) {
    BluetoothLog log;
    const Key32 discovery = random_key();
    bt::Known known;
    known.valid = true;
    known.discovery.emplace(Key32(discovery));
    const auto sighting = advert_of(b, ble::TagType::Discovery, discovery);

    const auto got = bt::sighted(a.hub(), radio_a, sighting, known);
    EXPECT_TRUE(got.own);
    EXPECT_TRUE(got.recognized);
    ASSERT_TRUE(soon([&] { return a.hub()->sessions->is_direct(b.link()); }, 20s));
    const auto session = a.hub()->sessions->session_since(b.link());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->first->carrier(), CarrierKind::Ble);
    EXPECT_FALSE(session->first->remote_addr());
    // The other side admitted it as its own device's, on its incoming channel.
    EXPECT_TRUE(soon([&] { return b.hub()->sessions->is_direct(a.link()); }));
    EXPECT_EQ(bt::channels_in(bt::state(*b.hub())), 1u);
    const std::string said = " over Bluetooth, at " + radio_b->address().to_string();
    EXPECT_TRUE(soon([&] {
        const auto lines = log.lines(spdlog::level::info);
        return std::ranges::any_of(lines, [&](const std::string& l) {
            return l.starts_with("found ") && l.ends_with(said);
        });
    }));
    {
        std::lock_guard g(bt::state(*a.hub()).dialling_mutex);
        EXPECT_TRUE(bt::state(*a.hub()).dialling.empty());
    }

    // Already reached directly: a later sighting (past the 10 s spacing of
    // one address) dials nobody.
    {
        auto& st = bt::state(*a.hub());
        std::lock_guard g(st.tries_mutex);
        st.tried.clear();
    }
    const auto later = bt::sighted(a.hub(), radio_a, advert_of(b, ble::TagType::Discovery, discovery), known);
    EXPECT_TRUE(later.own);
    EXPECT_TRUE(soon([&] {
        std::lock_guard g(bt::state(*a.hub()).tries_mutex);
        return bt::state(*a.hub()).tried.contains(radio_b->address());
    }));
    EXPECT_EQ(bt::channels_in(bt::state(*b.hub())), 1u);
}

TEST_F(BluetoothOwnDevices, ThreeTargetsWhereTheSecondAnswers) {
    std::vector<Target> targets;
    targets.push_back(nobody(20s));
    targets.push_back(Target::make(SocketAddr{}, CarrierKind::Ble, b.hub()->keys->link->public_key()));
    targets.push_back(nobody(20s));
    auto dialled = a.hub()->runtime.block_on(bt::dial_targets(a.hub(), seen_of(b), std::move(targets)));
    ASSERT_TRUE(dialled) << dialled.error();
    EXPECT_EQ(dialled->inner()->peer_key(), b.link());
    const auto path = dialled->path();
    EXPECT_EQ(path.carrier(), CarrierKind::Ble);
    EXPECT_FALSE(path.is_closed());

    // The session goes to the hub; the path stays while it lasts, and
    // closes once no session has used it for 10 s.
    a.hub()->sessions->on_session(velkarond::daemon::link_session(*dialled));
    ASSERT_TRUE(soon([&] { return b.hub()->sessions->is_direct(a.link()); }, 20s));
    EXPECT_FALSE(path.is_closed());
    dialled->close("test over");
    EXPECT_TRUE(soon([&] { return path.is_closed(); }, 30s));
}

TEST_F(BluetoothOwnDevices, DialFailures) {
    const std::string at = radio_b->address().to_string();
    const auto psm = psm_of(*b.hub());
    struct Case {
        const char* name;
        bt::Seen seen;
        std::vector<Target> targets;
        std::string starts;
        std::string ends;
    };
    std::vector<Case> cases;
    cases.push_back({"no target", seen_of(b), {}, "nobody to try", ""});
    {
        std::vector<Target> t;
        t.push_back(nobody(1s));
        cases.push_back({"nobody listens there", bt::Seen{radio_a, radio_b->address(), static_cast<std::uint16_t>(psm + 50)},
                         std::move(t), "no channel to " + at + ": ", ""});
    }
    {
        std::vector<Target> t;
        for (int i = 0; i < 3; ++i) t.push_back(nobody(std::chrono::milliseconds(300 + 300 * i)));
        cases.push_back({"nobody answers on the channel", seen_of(b), std::move(t),
                         "nobody answered on the channel to " + at + " (", ")"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialled = a.hub()->runtime.block_on(bt::dial_targets(a.hub(), c.seen, std::move(c.targets)));
        ASSERT_FALSE(dialled);
        EXPECT_TRUE(dialled.error().starts_with(c.starts)) << dialled.error();
        EXPECT_TRUE(dialled.error().ends_with(c.ends)) << dialled.error();
        EXPECT_FALSE(a.hub()->sessions->is_online(b.link()));
    }
    // No channel of the failed attempts stays open on the other side.
    EXPECT_TRUE(soon([&] { return bt::channels_in(bt::state(*b.hub())) == 0; }, 30s));
}

}  // namespace
