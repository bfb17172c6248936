// Offline mail through a contact's host, three people's running hubs on
// 127.0.0.1: carol's C, her own host at a port laid out before it starts,
// offers to host bob; bob's B accepts and names C in his reach; alice's A,
// bob's other contact, leaves her message at C while B is stopped, and B
// takes it in once it runs again.

#include <gtest/gtest.h>

#include "space/account.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/host/hosting_checks.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/tests/control_socket.hpp"
#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/hosting_people.hpp"

namespace {

namespace hosting_mail {

using namespace own_devices;
using namespace nat_pair;
using namespace hosting_people;
namespace hs = velkarond::hosting;
namespace mb = velkarond::mailbox;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
namespace table = velkaron_interface::table;

class HostingMail : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELKARON_TEST_PULL_SECS", "3600", 1);
        carol.emplace(make_person({&c}));
        bob.emplace(make_person({&b}));
        alice.emplace(make_person({&a}));
        c_port = free_port();
        const auto cb = relationship_of(*carol, *bob);
        const auto ab = relationship_of(*alice, *bob);
        carol_bob = cb.first;
        alice_bob = ab.first;
        const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:" + std::to_string(c_port))->record()};
        const auto c_account = account_of(
            *carol, {account::create_contact(bob->id(), "Bob", carol_bob, true, true), account::create_device(c.device(), "C", true, true)},
            [&](const velkaron_space::state::State& state) {
                return account::own_host_ops(state, c.device(), true, true, endpoints, false);
            });
        const auto b_account = account_of(*bob, {account::create_contact(carol->id(), "Carol", carol_bob, true, true),
                                                 account::create_contact(alice->id(), "Alice", alice_bob, true, true),
                                                 account::create_device(b.device(), "B", false, false)});
        const auto a_account = account_of(*alice, {account::create_contact(bob->id(), "Bob", alice_bob, true, true),
                                                   account::create_device(a.device(), "A", false, false)});
        hold(c, {&*bob}, {&c_account, &cb});
        hold(b, {&*carol, &*alice}, {&b_account, &cb, &ab});
        hold(a, {&*bob}, {&a_account, &ab});
        ASSERT_TRUE(c.start("127.0.0.1:" + std::to_string(c_port), [](Daemon& hub) { hub.config()->host = true; }));
        start_b();
        ASSERT_TRUE(a.start());
        ASSERT_FALSE(dial(a, b, *velkarond::parse_socket_addr(b.address())));
    }
    void TearDown() override {
        a.stop();
        b.stop();
        c.stop();
        ::unsetenv("VELKARON_TEST_PULL_SECS");
    }
    // The first time B dials C; restarted, it finds C by its grant.
    void start_b(bool dial_c = true) {
        ASSERT_TRUE(b.start());
        if (dial_c) ASSERT_FALSE(dial(b, c, *velkarond::parse_socket_addr(c.address())));
    }

    template <class R, class A>
    std::expected<R, SocketRefusal> ask(Device& d, const A& args) {
        return over_socket<R>(d.hub()->runtime, d.paths().socket, args);
    }
    // The device's one hosting row, once it lists exactly one.
    std::optional<table::Hosting> row(Device& d) {
        auto got = ask<table::HostingReply>(d, table::HostingArgs{});
        if (!got || got->hosting.size() != 1) return std::nullopt;
        return got->hosting[0];
    }
    bool in_touch(Device& d, const Key32& person) { return d.hub()->sessions->people_in_touch().contains(person); }
    // Bob's reach as alice's device holds it, naming C.
    std::optional<relationship::Reach> c_in_reach() {
        for (const auto& r : a.hub()->core()->reach_of(alice_bob, bob->id())) {
            if (r.host == c.link()) return r;
        }
        return std::nullopt;
    }
    // What C took for bob today, from whichever device.
    std::uint64_t deposited_for_bob() {
        auto* hosted = hs::state(*c.hub());
        std::lock_guard lock(hosted->mutex);
        const auto store = hosted->stores.find(bob->id());
        if (store == hosted->stores.end()) return 0;
        std::uint64_t n = 0;
        for (const auto& [_, count] : store->second.saved().deposits) n += count;
        return n;
    }
    std::size_t kept_for_bob() {
        auto* hosted = hs::state(*c.hub());
        std::lock_guard lock(hosted->mutex);
        const auto store = hosted->stores.find(bob->id());
        return store == hosted->stores.end() ? 0 : store->second.held().size();
    }

    Device c{"mail-c"};
    Device b{"mail-b"};
    Device a{"mail-a"};
    std::optional<NatPerson> carol, bob, alice;
    std::uint16_t c_port = 0;
    Key32 carol_bob{}, alice_bob{};
};

TEST_F(HostingMail, AliceLeavesHerMessageAtBobsHostWhileHeIsAway) {
    table::HostOfferArgs offer;
    offer.who = velkaron_interface::typed::Reference::text("Bob");
    offer.envelopes = 10;
    const auto offered = ask<table::HostOfferReply>(c, offer);
    ASSERT_TRUE(offered) << offered.error().second;
    ASSERT_TRUE(until([&] { return row(b).has_value(); }));
    const auto shown = *row(b);
    EXPECT_EQ(shown.envelopes, 10u);
    EXPECT_EQ(shown.relay_bytes, 50'000'000u);
    EXPECT_TRUE(shown.sees.starts_with("The host's devices see who leaves you envelopes"));
    table::HostAcceptArgs accept;
    accept.who = velkaron_interface::typed::Reference::text("Carol");
    const auto accepted = ask<table::HostAcceptReply>(b, accept);
    ASSERT_TRUE(accepted) << accepted.error().second;

    // B's pass presents it to C and names C, with a token C registered,
    // where alice reads bob's reach.
    ASSERT_TRUE(until([&] { return !hs::present_of(*c.hub(), bob->id()).empty(); }, 40s)) << "B presents to C";
    ASSERT_TRUE(until([&] { return c_in_reach().has_value(); }, 40s)) << "alice learns that C hosts bob";
    const auto reach = *c_in_reach();
    const auto owner = hs::token_owner(*c.hub(), reach.token);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->person, bob->id());

    // B stopped: alice's message waits at C.
    b.stop();
    ASSERT_TRUE(until([&] { return !in_touch(a, bob->id()); }, 40s));
    const std::string text = "left with your host";
    const auto bob_ref = velkaron_interface::Ref::Name{"Bob"};
    auto said = a.hub()->runtime.block_on(velkarond::contacts::say(a.hub(), velkarond::contacts::SayArgs{bob_ref, text, {}, {}}));
    ASSERT_TRUE(said) << said.error().message();
    ASSERT_TRUE(until([&] {
        const auto r = row(c);
        return r && r->waiting == 1;
    }, 40s)) << "C keeps one envelope for bob";

    // B again, with A stopped so that the message has no other way: B
    // collects it from C, lists it, and acknowledges.
    a.stop();
    velkarond_test::LogCapture lines({"velkarond::hosting"}, spdlog::level::info, 1024);
    start_b(false);
    const auto alice_ref = velkaron_interface::Ref::Name{"Alice"};
    EXPECT_TRUE(until([&] {
        auto listed = velkarond::contacts::messages(*b.hub(), alice_ref, std::nullopt);
        return listed && std::ranges::any_of(*listed, [&](const auto& m) { return m.text == text; });
    }, 40s)) << "bob reads it";
    EXPECT_TRUE(until([&] { return kept_for_bob() == 0; }, 40s)) << "and C no longer keeps it";
    // The pass logs what it took in once it has acknowledged it.
    const auto took = [&] {
        std::size_t n = 0;
        for (const auto& l : lines.lines()) n += l.find("took in 1 envelopes left with ") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(until([&] { return took() > 0; }));
    EXPECT_EQ(took(), 1u);

    // Ten deposits a day, whoever made them: the nine are taken in order up
    // to the tenth, the eleventh is not. A's own pass may leave at C what A
    // wrote for bob while the two had no session, before the nine or after
    // them, so the nine are counted against what C holds it took. A host
    // this device holds a session with (its own pull's, just after the
    // start) is not visited, so each leave waits until A holds none with C
    // and is tried again when a visit of A's own came first.
    ASSERT_TRUE(a.start());
    const auto none_with_c = [&] { return !a.hub()->sessions->session_kind(c.link()).has_value(); };
    std::vector<mb::Entry> nine;
    for (std::uint8_t i = 0; i < 9; ++i) nine.push_back({Key32{i}, mb::Bytes(100, i)});
    std::vector<mb::Id32> taken;
    EXPECT_TRUE(until([&] {
        if (!none_with_c()) return false;
        taken = a.hub()->runtime.block_on(mb::leave(*a.hub(), {reach}, nine));
        return !taken.empty();
    }, 40s));
    ASSERT_FALSE(taken.empty());
    ASSERT_LE(taken.size(), nine.size());
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], nine[i].first) << i;
    EXPECT_EQ(deposited_for_bob(), 10u) << taken.size() << " of the nine taken";
    ASSERT_TRUE(until(none_with_c, 40s));
    EXPECT_TRUE(a.hub()->runtime.block_on(mb::leave(*a.hub(), {reach}, {{Key32{10}, mb::Bytes(100, 10)}})).empty());
    EXPECT_EQ(deposited_for_bob(), 10u);
}

}  // namespace hosting_mail

}  // namespace
