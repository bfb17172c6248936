// The mailbox service loop between real hubs on 127.0.0.1: alice on A; bob
// on a laptop B1 and an always-on B2, his mailbox host (its device record
// names it as host with the mailbox and a restore point, and its settings
// say so). Alice and bob are trusted contacts. Bob's loop names B2 in his
// reach list; alice learns it while she is in touch with B1.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "space/account.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/contacts/serve.hpp"
#include "velkarond/mailbox/deliver.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace mailbox_loop_hubs_test {

using namespace own_devices;
using namespace nat_pair;
namespace mb = velkarond::mailbox;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

class MailboxLoopHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Alice has no host: she pulls from bob's every second.
        ::setenv("VELKARON_TEST_PULL_SECS", pull_secs, 1);
        alice.emplace(make_person({&a}));
        bob.emplace(make_person({&b1, &b2}));
        b2_port = free_port();
        lay_out();
        ASSERT_TRUE(b2.start("127.0.0.1:" + std::to_string(b2_port), [&](Daemon& hub) {
            hub.config()->host = true;
            hub.mailbox->service_loop = bob_loops;
        }));
        start_b1();
        ASSERT_TRUE(a.start());
        meet_b1();
    }
    // Alice dials B1: in touch with bob, she learns his reach list.
    void meet_b1() {
        const auto failed = dial(a, b1, *velkarond::parse_socket_addr(b1.address()));
        ASSERT_FALSE(failed) << *failed;
    }
    void TearDown() override {
        a.stop();
        b1.stop();
        b2.stop();
        ::unsetenv("VELKARON_TEST_PULL_SECS");
    }

    // The relationship space written by alice; each account names the
    // other; bob's names B1 and B2, and B2 as his host at its address.
    void lay_out() {
        const std::vector both{alice->created.identity_key.public_key(), bob->created.identity_key.public_key()};
        auto rel = Space::create_with(NodeKind::uint(3), alice->created.log, alice->first.signing, both,
                                      relationship::genesis_ops(alice->id(), bob->id()), 1);
        ASSERT_TRUE(rel);
        space = rel->space.id();
        ContactSpaces alice_side;
        alice_side.relationship = space;
        alice_side.relationship_entries.push_back(rel->genesis.encode());
        ContactSpaces bob_side = alice_side;

        const std::vector mine{alice->created.identity_key.public_key()};
        auto acc = Space::create(NodeKind::uint(1), alice->created.log, alice->first.signing, mine, 1);
        ASSERT_TRUE(acc);
        auto named = acc->space.write(alice->created.log, alice->first.signing,
                                      {account::create_contact(bob->id(), "Bob", space, true, true)}, 2);
        ASSERT_TRUE(named);
        alice_side.account = acc->space.id();
        alice_side.account_entries = {acc->genesis.encode(), named->encode()};

        const std::vector his{bob->created.identity_key.public_key()};
        auto bacc = Space::create(NodeKind::uint(1), bob->created.log, bob->first.signing, his, 1);
        ASSERT_TRUE(bacc);
        auto bnamed = bacc->space.write(bob->created.log, bob->first.signing,
                                        {account::create_contact(alice->id(), "Alice", space, true, true),
                                         account::create_device(b1.device(), "B1", false, false),
                                         account::create_device(b2.device(), "B2", true, true)},
                                        2);
        ASSERT_TRUE(bnamed);
        const std::vector endpoints{
            velkaron_space::grant::Endpoint::parse("127.0.0.1:" + std::to_string(b2_port))->record()};
        auto hosted = bacc->space.write(bob->created.log, bob->first.signing,
                                        account::own_host_ops(bacc->space.state(), b2.device(), true, true,
                                                              endpoints, true),
                                        3);
        ASSERT_TRUE(hosted);
        bob_side.account = bacc->space.id();
        bob_side.account_entries = {bacc->genesis.encode(), bnamed->encode(), hosted->encode()};

        hold_contact(a, *bob, alice_side);
        hold_contact(b1, *alice, bob_side);
        hold_contact(b2, *alice, bob_side);
    }

    void start_b1() {
        ASSERT_TRUE(b1.start("127.0.0.1:0", [&](Daemon& hub) {
            hub.config()->peers = {b2.address()};
            hub.mailbox->service_loop = bob_loops;
        }));
    }

    // Alice has bob's reach list naming B2.
    bool named_b2() {
        const auto names = [&](Device& d) {
            const auto list = d.hub()->core()->reach_of(space, bob->id());
            return std::ranges::any_of(list, [&](const relationship::Reach& r) { return r.host == b2.link(); });
        };
        if (own_devices::until([&] { return names(a); }, 40s)) return true;
        ADD_FAILURE() << "B1 names B2: " << names(b1) << ", B2 names itself: " << names(b2)
                      << ", alice in touch with bob: " << in_touch(a, bob->id());
        return false;
    }
    bool in_touch(Device& d, const Key32& person) { return d.hub()->sessions->people_in_touch().contains(person); }
    // B1 stopped and alice in session with it no more. She may still be, or
    // come to be, in touch with B2, bob's other device.
    bool bob_away() {
        // What B1 had from alice reached B2 first: B2 waits for no parent.
        const auto heads = [&](Device& d) { return d.hub()->core()->heads(space); };
        if (!own_devices::until([&] { return heads(a) == heads(b1) && heads(b1) == heads(b2); }, 40s)) {
            ADD_FAILURE() << "the three never held the same heads";
            return false;
        }
        b1.stop();
        return own_devices::until([&] { return !a.hub()->sessions->is_online(b1.link()); }, 40s);
    }
    // Whether alice has been in session with B2 as one of bob's devices:
    // each such session's opening is in her trail of bob.
    bool met_b2() {
        if (a.hub()->sessions->is_online(b2.link())) return true;
        const auto opened = velkarond::daemon::short_device(b2.device()) + " opened";
        const auto trail = a.hub()->rendezvous->trail(bob->id());
        return std::ranges::any_of(trail.events, [&](const auto& e) { return e.text.starts_with(opened); });
    }

    Key32 write(Device& d, const std::string& text) {
        std::optional<velkaron_space::entry::NodeId> conversation;
        {
            auto core = d.hub()->core();
            conversation = relationship::conversation(*velkarond::core::open_in(core->holders, space));
        }
        if (!conversation) std::abort();
        auto ids = d.hub()->write_and_push(space, {relationship::create_message(*conversation, text)});
        if (!ids || ids->empty()) std::abort();
        return ids->front();
    }
    // As a message written through a conversation: in session with one of
    // bob's devices, alice counts what she wrote as delivered once a
    // reconciliation carried it. Pushed entries alone count for nothing,
    // and a pass leaves no envelope for someone she is in touch with.
    void confirm_to_bob() { velkarond::contacts::confirm(a.hub(), bob->id(), space); }
    bool holds(Device& d, const Key32& id) {
        if (!d.hub()) return false;
        auto core = d.hub()->core();
        const auto* held = velkarond::core::open_in(core->holders, space);
        return held && held->entry(id) != nullptr;
    }
    bool delivered(const std::vector<Key32>& ids) {
        return a.hub()->mailbox->not_sent(space, bob->id(), ids).empty();
    }
    std::vector<mb::Held> kept_at_b2() {
        std::lock_guard lock(b2.hub()->mailbox->own_mutex);
        std::vector<mb::Held> out;
        for (const auto& [seq, held] : b2.hub()->mailbox->own.held()) out.push_back(held);
        return out;
    }
    std::uint64_t deposits_at_b2() {
        std::lock_guard lock(b2.hub()->mailbox->own_mutex);
        return b2.hub()->mailbox->own.saved().last;
    }
    // Whether an envelope kept at B2 opens there as a heads notice.
    bool notice_at_b2() {
        for (const auto& held : kept_at_b2()) {
            const auto epoch = mb::epoch_of(held.envelope);
            if (!epoch) continue;
            auto found = b2.hub()->core()->envelope_space(held.token, *epoch);
            if (!found || !found->key) continue;
            if (std::holds_alternative<mb::HeadIds>(mb::open_envelope(held.envelope, found->key->bytes()))) return true;
        }
        return false;
    }
    // What the envelopes kept at B2 carry: entry ids, once per envelope,
    // and how many are heads notices.
    struct Left {
        std::vector<Key32> entries;
        std::size_t notices = 0;
    };
    Left left_at_b2() {
        Left left;
        for (const auto& held : kept_at_b2()) {
            const auto epoch = mb::epoch_of(held.envelope);
            if (!epoch) continue;
            auto found = b2.hub()->core()->envelope_space(held.token, *epoch);
            if (!found || !found->key) continue;
            const auto opened = mb::open_envelope(held.envelope, found->key->bytes());
            if (std::holds_alternative<mb::HeadIds>(opened)) ++left.notices;
            if (const auto* entry = std::get_if<mb::EntryBytes>(&opened)) {
                if (auto sealed = velkaron_space::space::SealedEntry::decode(entry->bytes))
                    left.entries.push_back(sealed->sealed_id());
            }
        }
        return left;
    }
    std::vector<relationship::Reach> bob_reach() { return a.hub()->core()->reach_of(space, bob->id()); }

    // Off: bob's devices decide only when a test makes them.
    bool bob_loops = true;
    const char* pull_secs = "1";
    Device a{"loop-a"};
    Device b1{"loop-b1"};
    Device b2{"loop-b2"};
    std::optional<NatPerson> alice;
    std::optional<NatPerson> bob;
    std::uint16_t b2_port = 0;
    Key32 space{};
};

TEST_F(MailboxLoopHubs, AnEntryForBobWaitsAtB2AndReachesB1AfterItsRestart) {
    ASSERT_TRUE(named_b2());
    ASSERT_TRUE(bob_away());
    const auto id = write(a, "while you are away");
    confirm_to_bob();
    // Mostly as an envelope; but alice's pull from bob's host every second,
    // or a session with B2 as one of bob's devices, may carry it by sync.
    ASSERT_TRUE(own_devices::until([&] { return holds(b2, id); }, 30s)) << "B2 took it in";
    EXPECT_TRUE(own_devices::until([&] { return kept_at_b2().empty(); })) << "and removed the envelope";
    EXPECT_TRUE(own_devices::until([&] { return delivered({id}); })) << "alice records it as delivered to bob";
    const auto deposits = deposits_at_b2();
    start_b1();
    EXPECT_TRUE(own_devices::until([&] { return holds(b1, id); }, 30s)) << "B1 has it from B2";
    EXPECT_EQ(deposits_at_b2(), deposits) << "nothing was sent again";
}

TEST_F(MailboxLoopHubs, FortyEntriesGoAsTheLast32AndOneHeadsNotice) {
    ASSERT_TRUE(named_b2());
    ASSERT_TRUE(bob_away());
    std::vector<Key32> ids;
    {
        // The reach lock holds alice's next pass at its reach step, so that
        // it finds all forty unsent.
        auto permit = a.hub()->runtime.block_on(a.hub()->mailbox->reach_lock.acquire());
        ASSERT_TRUE(permit);
        for (int i = 0; i < 40; ++i) ids.push_back(write(a, "note " + std::to_string(i)));
    }
    confirm_to_bob();
    bool met = met_b2();
    const auto meeting = [&] { return met = met || met_b2(); };
    // Alice may also meet B2 itself as one of bob's devices and sync with
    // it: then the first ones reach B2 by sync, before or after the pass.
    const auto all_at_b2 = [&] { return std::ranges::all_of(ids, [&](const Key32& id) { return holds(b2, id); }); };
    EXPECT_TRUE(own_devices::until([&] { return (meeting(), delivered(ids)); }, 30s)) << "all forty count as delivered";
    EXPECT_TRUE(own_devices::until([&] { return (meeting(), notice_at_b2() || all_at_b2()); }, 30s))
        << "B2 keeps the notice while a head is missing";
    // B2 may act on the notice between the two readings: the pull it asks
    // for brings the first ones, then it drops the notice.
    EXPECT_TRUE(own_devices::until([&] { return holds(b2, ids.front()) || notice_at_b2(); }, 30s))
        << "the first ones travelled only as heads";
    // In session with B2, alice marks what the sync carried as delivered
    // and a later pass leaves what is still unsent: the bound holds only
    // for passes that ran while the two were apart.
    if (meeting()) return;
    // Later passes also leave what alice writes there meanwhile (where to
    // reach her, presence), and again a deposit whose session was cut
    // before it was answered: those are not of the bound.
    const auto left = left_at_b2();
    const std::set<Key32> first_eight(ids.begin(), ids.begin() + 8);
    const std::set<Key32> forty(ids.begin(), ids.end());
    std::set<Key32> of_forty;
    for (const auto& id : left.entries) {
        EXPECT_FALSE(first_eight.contains(id)) << "one of the first eight was left as an envelope";
        if (forty.contains(id)) of_forty.insert(id);
    }
    EXPECT_LE(of_forty.size(), 32u) << "at most the last 32 and one notice were left at B2";
    EXPECT_LE(left.notices, 1u);
}

TEST_F(MailboxLoopHubs, AliceStoppedPullsBobsEntryFromB2AfterHerRestart) {
    ASSERT_TRUE(named_b2());
    a.stop();
    const auto id = write(b1, "while alice is away");
    ASSERT_TRUE(own_devices::until([&] { return holds(b2, id); }, 30s));
    // Back without a way to bob's devices but his host.
    ASSERT_TRUE(a.start("127.0.0.1:0"));
    EXPECT_TRUE(own_devices::until([&] { return holds(a, id); }, 40s));
}

TEST_F(MailboxLoopHubs, AMemberInTouchGetsNoEnvelope) {
    ASSERT_TRUE(named_b2());
    ASSERT_TRUE(own_devices::until([&] { return in_touch(a, bob->id()); }));
    const auto before = deposits_at_b2();
    const auto id = write(a, "said in person");
    ASSERT_TRUE(own_devices::until([&] { return holds(b1, id); }, 30s));
    EXPECT_EQ(deposits_at_b2(), before);
}

TEST_F(MailboxLoopHubs, AHostWithASessionOpenTakesDepositsOverItAndARefusalTakesNothing) {
    ASSERT_TRUE(named_b2());
    ASSERT_TRUE(bob_away());
    auto hub = a.hub();
    auto list = bob_reach();
    auto entry = *std::ranges::find(list, b2.link(), &relationship::Reach::host);
    const auto addr = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(b2_port));
    // This device's own key is never visited.
    auto own = entry;
    own.host = a.link();
    EXPECT_FALSE(hub->runtime.block_on(mb::at_host(addr, *hub, own)));
    // A token B2 never gave: refused, nothing taken.
    auto stranger = entry;
    stranger.token.fill(0x5a);
    const mb::Entry one{Key32{}, mb::Bytes(100, 1)};
    EXPECT_TRUE(hub->runtime.block_on(mb::leave(*hub, {stranger}, {one})).empty());
    // With a session to B2 open, no visit opens another, which would cut
    // it; a deposit, which names its token, goes over it. Another task of
    // the hub may have one open already; else this visit opens it.
    auto session = hub->runtime.block_on(mb::at_host(addr, *hub, entry));
    if (session) hub->sessions->on_session(session->session());
    ASSERT_TRUE(own_devices::until([&] { return hub->sessions->session_kind(b2.link()).has_value(); }));
    EXPECT_FALSE(hub->runtime.block_on(mb::at_host(addr, *hub, entry)));
    const auto before = deposits_at_b2();
    EXPECT_EQ(hub->runtime.block_on(mb::leave(*hub, {entry}, {one})), std::vector<Key32>{Key32{}});
    EXPECT_GT(deposits_at_b2(), before);
    if (session) session->end("done");
}

// Alice pulls from bob's host once an hour: what she writes reaches B2 only
// as an envelope, not by a pull's reconciliation.
class MailboxLoopHubsLeft : public MailboxLoopHubs {
  protected:
    MailboxLoopHubsLeft() { pull_secs = "3600"; }
};

// A message said while B1 is stopped: "waiting" on alice's side until B2
// took it, then "sent", and listed on B1 after its restart. Looking for bob,
// alice may find B2 itself, bob's device as well as his host, and sync
// with it: then the message goes that way and no envelope is left.
TEST_F(MailboxLoopHubsLeft, AMessageSaidWhileB1IsStoppedWaitsAtB2AndIsListedOnB1AfterItsRestart) {
    namespace contacts = velkarond::contacts;
    const auto ref = [](const Key32& id) {
        return velkaron_interface::Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())};
    };
    const auto state_on_a = [&](const std::string& text) -> std::string {
        auto listed = contacts::messages(*a.hub(), ref(bob->id()), std::nullopt);
        if (!listed) return listed.error().message();
        for (const auto& m : *listed)
            if (m.text == text) return m.state.value_or("");
        return "not listed";
    };
    ASSERT_TRUE(named_b2());
    ASSERT_TRUE(bob_away());
    const std::string text(400, 'x');
    const auto deposits = deposits_at_b2();
    Key32 entry{};
    bool met = false;
    const auto meeting = [&] {
        met = met || in_touch(a, bob->id());
        return met;
    };
    {
        // Alice's next pass waits at its reach step until the message is listed.
        auto permit = a.hub()->runtime.block_on(a.hub()->mailbox->reach_lock.acquire());
        ASSERT_TRUE(permit);
        auto said = a.hub()->runtime.block_on(contacts::say(a.hub(), contacts::SayArgs{ref(bob->id()), text, {}, {}}));
        ASSERT_TRUE(said) << said.error().message();
        entry = said->entry;
        const auto state = state_on_a(text);
        if (!meeting()) EXPECT_EQ(state, "waiting");
    }
    EXPECT_TRUE(own_devices::until([&] { return (meeting(), state_on_a(text) == "sent"); }, 30s)) << state_on_a(text);
    if (!meeting()) EXPECT_EQ(deposits_at_b2(), deposits + 1) << "one envelope";
    EXPECT_TRUE(own_devices::until([&] { return holds(b2, entry); }, 30s));
    start_b1();
    const auto listed_on_b1 = [&] {
        auto listed = contacts::messages(*b1.hub(), ref(alice->id()), std::nullopt);
        return listed && std::ranges::any_of(*listed, [&](const auto& m) { return m.text == text; });
    };
    EXPECT_TRUE(own_devices::until(listed_on_b1, 30s));
}

// Bob's devices decide for one space at once, neither list written yet:
// B1 writes; B2, whose decision the written list changed, backs out and
// takes back the token it made, and the list B1 wrote stands.
class MailboxTwoDevicesDecide : public MailboxLoopHubs {
  protected:
    MailboxTwoDevicesDecide() { bob_loops = false; }
    bool active_at_b2(const mb::Token& token) {
        std::lock_guard lock(b2.hub()->mailbox->own_mutex);
        return b2.hub()->mailbox->own.is_active(token);
    }
};

TEST_F(MailboxTwoDevicesDecide, OneWritesAndTheOtherBacksOutTakingItsTokenBack) {
    ASSERT_TRUE(own_devices::until([&] { return b1.hub()->sessions->session_kind(b2.link()).has_value(); }));
    const auto decided_b1 = mb::Decided::now(*b1.hub()->core(), space);
    const auto decided_b2 = mb::Decided::now(*b2.hub()->core(), space);
    auto given_b2 = b2.hub()->runtime.block_on(mb::reach_here(*b2.hub(), space, {}, false, true));
    auto given_b1 = b1.hub()->runtime.block_on(mb::reach_here(*b1.hub(), space, {}, false, true));
    ASSERT_EQ(given_b2.fresh.size(), 1u) << "B2 made a token of its own store";
    ASSERT_EQ(given_b1.entries.size(), 1u) << "B1 registered one at B2";
    const auto b2_token = given_b2.fresh.front().token;
    const auto b1_token = given_b1.entries.front().token;
    ASSERT_NE(b1_token, b2_token);
    ASSERT_TRUE(active_at_b2(b2_token));

    auto wrote_b1 = b1.hub()->runtime.block_on(
        mb::set_as_decided(*b1.hub(), space, given_b1.entries, given_b1.fresh, decided_b1));
    ASSERT_TRUE(wrote_b1 && *wrote_b1);
    ASSERT_TRUE(own_devices::until([&] { return !b2.hub()->core()->reach_of(space, bob->id()).empty(); }))
        << "B2 has the list B1 wrote";
    auto wrote_b2 = b2.hub()->runtime.block_on(
        mb::set_as_decided(*b2.hub(), space, given_b2.entries, given_b2.fresh, decided_b2));
    ASSERT_TRUE(wrote_b2) << wrote_b2.error().message();
    EXPECT_FALSE(*wrote_b2) << "the list was set meanwhile";
    EXPECT_FALSE(active_at_b2(b2_token)) << "B2 took its token back";
    EXPECT_TRUE(active_at_b2(b1_token)) << "the token B1's list names stays";
    const auto listed = b2.hub()->core()->reach_of(space, bob->id());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().token, b1_token);
}

}  // namespace mailbox_loop_hubs_test
