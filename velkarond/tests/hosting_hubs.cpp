// Hosting between two people on loopback: carol's device C, her own
// mailbox host, offers to host bob; bob's device B accepts, presents to C,
// names C in their reach with a token C registered; bob ends it and C
// winds its store down. The passes are the test's own: neither hub runs
// the mailbox loop or the hosting task.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/control/host_handlers.hpp"
#include "velkarond/host/hosted_side.hpp"
#include "velkarond/host/hosting_checks.hpp"
#include "velkarond/host/hosting_offer.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/host/hosting_task.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/tests/control_socket.hpp"
#include "velkarond/tests/nat_pair.hpp"
#include "velkarond/transport/transport.hpp"
#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/timer.hpp"

namespace {

namespace hosting_hubs {

using namespace own_devices;
using namespace nat_pair;
namespace hs = velkarond::hosting;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

// The account of `me` naming the contact, trusted, with their relationship
// space, and the device records given.
std::pair<Key32, std::vector<std::vector<std::uint8_t>>> account_of(const NatPerson& me, const NatPerson& contact,
                                                                    const Key32& relationship_id,
                                                                    std::vector<velkaron_space::entry::SpaceOp> more,
                                                                    const Key32* own_host = nullptr) {
    const std::vector mine{me.created.identity_key.public_key()};
    auto acc = Space::create(NodeKind::uint(1), me.created.log, me.first.signing, mine, 1);
    if (!acc) std::abort();
    std::vector<std::vector<std::uint8_t>> entries{acc->genesis.encode()};
    // The contact goes into the same entry as the device records passed in, so the account is a
    // genesis entry, this one, and a third when own_host is given.
    more.push_back(account::create_contact(contact.id(), "contact", relationship_id, true, true));
    auto named = acc->space.write(me.created.log, me.first.signing, std::move(more), 2);
    if (!named) std::abort();
    entries.push_back(named->encode());
    if (own_host) {
        const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
        // The host fields are worked out from the state of the space, so the entry with the device
        // record has to be written before this.
        auto ops = account::own_host_ops(acc->space.state(), *own_host, true, true, endpoints, false);
        auto hosted = acc->space.write(me.created.log, me.first.signing, std::move(ops), 3);
        if (!hosted) std::abort();
        entries.push_back(hosted->encode());
    }
    return {acc->space.id(), std::move(entries)};
}

// Two people with one device each, both holding the same relationship space. A test acts on one
// hub, then polls the other until the change has arrived, since each hub answers from its own
// copy.
class HostingHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        carol_ = std::make_unique<NatPerson>(make_person({&c}));
        bob_ = std::make_unique<NatPerson>(make_person({&b}));
        const std::vector both{carol_->created.identity_key.public_key(), bob_->created.identity_key.public_key()};
        // One genesis entry, made with both identity keys and both ids. Its bytes are handed to
        // both devices below, so they start from the same space and its id serves for either side.
        auto rel = Space::create_with(NodeKind::uint(3), carol_->created.log, carol_->first.signing, both,
                                      relationship::genesis_ops(carol_->id(), bob_->id()), 1);
        if (!rel) std::abort();
        space = rel->space.id();
        const std::vector<std::vector<std::uint8_t>> rel_entries{rel->genesis.encode()};
        auto [c_account, c_entries] =
            account_of(*carol_, *bob_, space, {account::create_device(c.device(), "C", false, false)}, &c.device());
        // No own_host here: bob's account lists B as a plain device, while carol's also has the
        // host fields for C.
        auto [b_account, b_entries] = account_of(*bob_, *carol_, space, {account::create_device(b.device(), "B", false, false)});
        // Each device gets its spaces before its daemon starts.
        hold_contact(c, *bob_, ContactSpaces{space, rel_entries, c_account, c_entries});
        hold_contact(b, *carol_, ContactSpaces{space, rel_entries, b_account, b_entries});
        // C a host by its settings: housekeeping keeps its host fields.
        for (Device* d : {&c, &b}) {
            ASSERT_TRUE(d->start("127.0.0.1:0", [host = d == &c](Daemon& hub) {
                hub.config()->host = host;
                hub.mailbox->service_loop = false;
            }));
        }
        // An empty result is success. This session is what carries later writes between the hubs,
        // so the polling in the tests depends on it.
        ASSERT_FALSE(dial(b, c, at_of(c)));
    }

    static SocketAddr at_of(Device& d) { return *d.hub()->endpoint.udp_addr(); }

    // Both accounts call the other person "contact", so the same reference means bob on C's hub
    // and carol on B's.
    velkaron_interface::Ref bob_ref() { return velkaron_interface::Ref(velkaron_interface::Ref::Name{"contact"}); }

    // Reads the device's own copy of the relationship space and gives an empty list while the
    // space is not held, so it can be polled.
    std::vector<relationship::Hosting> hostings(Device& d) {
        auto core = d.hub()->core();
        const auto found = core->holders.find(space);
        if (found == core->holders.end() || !found->second.space) return {};
        return relationship::hostings(*found->second.space);
    }
    // A new entry in the relationship space changes its heads, so equal heads before and after a
    // call show that the call wrote nothing there.
    std::vector<Key32> heads(Device& d) { return d.hub()->core()->heads(space); }
    // Blocks until the pass is over, so its writes on this hub can be checked on the next line.
    void run(Device& d, asio::awaitable<void> pass) { d.hub()->runtime.block_on(std::move(pass)); }

    // The devices are declared before the people built from pointers to them, and members are
    // destroyed in reverse order, so the devices outlive the people.
    Device c{"host-c"};
    Device b{"hosted-b"};
    std::unique_ptr<NatPerson> carol_, bob_;
    Key32 space{};
};

// The heads are taken once and compared after all the calls, so a write by any one of the refused
// offers, the accept or the end would show.
TEST_F(HostingHubs, OfferRefusalsWriteNothing) {
    const auto before = heads(c);
    struct Case {
        std::vector<std::string> devices;
        std::optional<std::uint64_t> relay_mb;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {{"nosuch"}, std::nullopt,
         "nosuch cannot host anyone now: it is not plugged in on a network that is not metered, and it is not a host"},
        {{}, hs::relay_mb_most + 1, "1152921504607 MB a day is more than a quota can say"},
    };
    for (const auto& k : cases) {
        auto got = hs::offer(*c.hub(), bob_ref(), k.devices, std::nullopt, k.relay_mb);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), k.refusal);
    }
    EXPECT_FALSE(hs::offer(*c.hub(), velkaron_interface::Ref(velkaron_interface::Ref::Name{"nobody"}), {}, std::nullopt, std::nullopt));
    // Accepting needs an offer made by the other person. Here the caller is carol, to whom bob has
    // offered nothing.
    EXPECT_FALSE(hs::accept(*c.hub(), bob_ref())) << "bob offered nothing";
    EXPECT_EQ(hs::accept(*c.hub(), bob_ref()).error().message(), "contact has not offered to host you");
    EXPECT_TRUE(*hs::end(*c.hub(), bob_ref())) << "nothing to end still succeeds";
    EXPECT_EQ(heads(c), before);

    // Requests 188 to 190 without who are refused before anything is called.
    using namespace velkarond::control::typed;
    namespace table = velkaron_interface::table;
    // The handlers are called directly here, with arguments left at their defaults so that who is
    // missing. RequestsOverTheControlSocket checks the same refusal through the socket.
    auto hub = c.hub();
    auto offer = c.hub()->runtime.block_on(Handler<table::HostOfferArgs>::answer(table::HostOfferArgs{}, hub));
    auto accept = c.hub()->runtime.block_on(Handler<table::HostAcceptArgs>::answer(table::HostAcceptArgs{}, hub));
    auto end = c.hub()->runtime.block_on(Handler<table::HostEndArgs>::answer(table::HostEndArgs{}, hub));
    for (const auto* got : {&offer, &accept, &end}) {
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().message, "missing argument who");
    }
    EXPECT_EQ(heads(c), before);
}

// Walks one hosting from offer to removal of the store. The steps build on each other: the quota
// left by the last offer is what bob lists, and the token of the reach is what C must let go at
// the end.
TEST_F(HostingHubs, OfferAcceptPresentNameAndEnd) {
    // An offer of envelopes 10 keeps the default relay allowance.
    auto offered = hs::offer(*c.hub(), bob_ref(), {"c"}, 10, std::nullopt);
    ASSERT_TRUE(offered) << offered.error().message();
    // Asked for as "c", reported under the name in its device record, "C".
    EXPECT_EQ(offered->devices, std::vector<std::string>{"C"});
    EXPECT_TRUE(offered->sees.starts_with("The host's devices see who leaves you envelopes"));
    // Gives nothing unless there is exactly one hosting with exactly one serving. The checks after
    // repeated offers therefore also fail if an offer added a second hosting or grant instead of
    // rewriting the first.
    auto grant_of = [&](Device& d) -> std::optional<velkaron_space::grant::Grant> {
        const auto h = hostings(d);
        if (h.size() != 1 || h[0].servings.size() != 1) return std::nullopt;
        return velkaron_space::grant::Grant::open(h[0].servings[0].second);
    };
    ASSERT_TRUE(grant_of(c));
    // The 10 fills the first two fields of the quota; the third is the default relay allowance in
    // bytes.
    EXPECT_EQ(grant_of(c)->quota, (velkaron_space::grant::Quota{10, 10, 50'000'000}));
    EXPECT_EQ(grant_of(c)->services, (std::vector<std::uint64_t>{3, 4, 5}));

    // Again with only relay_mb: the quota's envelopes kept, the grant
    // rewritten in place, no device added twice.
    ASSERT_TRUE(hs::offer(*c.hub(), bob_ref(), {}, std::nullopt, 5));
    ASSERT_TRUE(grant_of(c));
    // 5 MB becomes 5 * 1'000'000 bytes, and both tens stay although this offer named no envelopes.
    EXPECT_EQ(grant_of(c)->quota, (velkaron_space::grant::Quota{10, 10, 5'000'000}));
    // The largest figure allowed goes through. The refusal text in OfferRefusalsWriteNothing puts
    // it at 1152921504606 MB, which still fits a 64-bit count once multiplied into bytes.
    ASSERT_TRUE(hs::offer(*c.hub(), bob_ref(), {}, std::nullopt, hs::relay_mb_most));
    EXPECT_EQ(grant_of(c)->quota->relay_bytes, hs::relay_mb_most * 1'000'000);
    // A value used by no earlier offer: when B shows 7'000'000 it has the last rewrite and not one
    // of those before it.
    ASSERT_TRUE(hs::offer(*c.hub(), bob_ref(), {}, std::nullopt, 7));

    // Bob's side lists the offer, then accepts it twice with one write.
    ASSERT_TRUE(own_devices::until([&] { return grant_of(b) && grant_of(b)->quota->relay_bytes == 7'000'000; }));
    auto listed = hs::list(*b.hub());
    ASSERT_EQ(listed.hosting.size(), 1u);
    EXPECT_FALSE(listed.hosting[0].mine);
    EXPECT_FALSE(listed.hosting[0].accepted);
    EXPECT_EQ(listed.hosting[0].envelopes, 10u);
    EXPECT_EQ(listed.hosting[0].relay_bytes, 7'000'000u);
    EXPECT_TRUE(listed.hosting[0].sees.starts_with("The host's devices see who leaves you envelopes"));
    // Holds no value on the hosted side, which is not the same as the 0 that C reports for its own
    // store further down.
    EXPECT_FALSE(listed.hosting[0].waiting);
    const auto first = hs::accept(*b.hub(), velkaron_interface::Ref(velkaron_interface::Ref::Name{"contact"}));
    ASSERT_TRUE(first) << first.error().message();
    const auto heads_accepted = heads(b);
    const auto second = hs::accept(*b.hub(), velkaron_interface::Ref(velkaron_interface::Ref::Name{"contact"}));
    ASSERT_TRUE(second);
    // Accepting again gives the same answer as the first time, and the unchanged heads show that
    // it added no entry.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(heads(b), heads_accepted);

    // C serves bob once it sees the acceptance; its pass opens bob's store.
    ASSERT_TRUE(own_devices::until([&] {
        // live turns true when the acceptance has reached C. The pass below acts on what C sees at
        // that moment, so it has to wait for this.
        const auto s = hs::serving(*c.hub());
        return s.size() == 1 && s[0].live;
    }));
    hs::keep_as_host(*c.hub());
    auto* hosted = hs::state(*c.hub());
    {
        // stores is read under the mutex of the hosting state. The block ends the lock before the
        // next hs call.
        std::lock_guard lock(hosted->mutex);
        EXPECT_TRUE(hosted->stores.contains(bob_->id()));
    }
    const auto mine = hs::list(*c.hub());
    ASSERT_EQ(mine.hosting.size(), 1u);
    EXPECT_TRUE(mine.hosting[0].mine);
    EXPECT_EQ(mine.hosting[0].devices, std::vector<std::string>{"C"});
    EXPECT_EQ(mine.hosting[0].waiting, 0u);

    // Bob's pass presents B to C and names C in their reach with a token C
    // registered.
    ASSERT_TRUE(own_devices::until([&] { return hs::my_hosts(*b.hub()).size() == 1; }));
    run(b, hs::keep_as_hosted(b.hub()));
    EXPECT_EQ(hs::present_of(*c.hub(), bob_->id()).size(), 1u);
    std::vector<relationship::Reach> reach;
    ASSERT_TRUE(own_devices::until([&] {
        reach = b.hub()->core()->reach_of(space, bob_->id());
        return reach.size() == 1;
    }));
    EXPECT_EQ(reach[0].host, c.link());
    // Two different questions: whether some store on C lists the token, and which person it
    // belongs to.
    EXPECT_TRUE(hs::is_hosted_token(*c.hub(), reach[0].token));
    const auto owner = hs::token_owner(*c.hub(), reach[0].token);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->person, bob_->id());
    // A second pass on the same session names nothing again.
    const auto named = heads(b);
    run(b, hs::keep_as_hosted(b.hub()));
    EXPECT_EQ(b.hub()->core()->reach_of(space, bob_->id()).size(), 1u);
    EXPECT_EQ(heads(b), named);

    // Bob ends it: C's next pass lets the token go, drops the presence and
    // writes the marker; seven days later the store is gone.
    ASSERT_TRUE(*hs::end(*b.hub(), velkaron_interface::Ref(velkaron_interface::Ref::Name{"contact"})));
    ASSERT_TRUE(own_devices::until([&] {
        const auto s = hs::serving(*c.hub());
        // An ended hosting stays in the list with live false; it does not drop out.
        return s.size() == 1 && !s[0].live;
    }));
    std::uint64_t clock = 1'700'000'000;
    // The lambda reads clock at each call, so adding to the variable moves C's time on without
    // waiting.
    hosted->unix_now = [&] { return clock; };
    hs::keep_as_host(*c.hub());
    const auto dir = hosted->dir_of(bob_->id());
    // The marker holds the time of the pass that found the hosting ended, as decimal seconds.
    EXPECT_EQ(read_file(dir / "ended"), "1700000000");
    EXPECT_TRUE(hs::present_of(*c.hub(), bob_->id()).empty());
    EXPECT_FALSE(hs::token_owner(*c.hub(), reach[0].token));
    // The store goes when now minus the marker reaches ended_keep: at 1700000000 + ended_keep - 1
    // it is still there, one second later it is not. This also shows that the pass in between
    // leaves the marker alone, since a fresh one would have started the wait again.
    clock += hs::ended_keep - 1;
    hs::keep_as_host(*c.hub());
    EXPECT_TRUE(fs::exists(dir));
    clock += 1;
    hs::keep_as_host(*c.hub());
    EXPECT_FALSE(fs::exists(dir));
    {
        // Both halves must go: the directory on disk, checked above, and the open store in memory.
        std::lock_guard lock(hosted->mutex);
        EXPECT_FALSE(hosted->stores.contains(bob_->id()));
    }
}

// Offered, accepted and named, as the hosted side sees it.
void named_host(HostingHubs& t, Device& c, Device& b, const Key32& space, const Key32& bob) {
    ASSERT_TRUE(hs::offer(*c.hub(), velkaron_interface::Ref(velkaron_interface::Ref::Name{"contact"}), {}, 10, std::nullopt));
    // Each wait lets the previous write arrive on the other hub. Without it accept could find no
    // offer and be refused.
    ASSERT_TRUE(own_devices::until([&] { return !hs::all(*b.hub()).empty(); }));
    ASSERT_TRUE(hs::accept(*b.hub(), velkaron_interface::Ref(velkaron_interface::Ref::Name{"contact"})));
    ASSERT_TRUE(own_devices::until([&] { return hs::serving(*c.hub()).size() == 1; }));
    // C's pass opens bob's store, and a registered token lives in a store, so it runs before B's
    // pass has C register one.
    hs::keep_as_host(*c.hub());
    ASSERT_TRUE(own_devices::until([&] { return hs::my_hosts(*b.hub()).size() == 1; }));
    b.hub()->runtime.block_on(hs::keep_as_hosted(b.hub()));
    ASSERT_EQ(b.hub()->core()->reach_of(space, bob).size(), 1u);
    (void)t;
}

TEST_F(HostingHubs, AContactNoLongerTrustedIsEndedOnceAndLeavesEveryReach) {
    named_host(*this, c, b, space, bob_->id());
    // A failed ASSERT inside named_host returns from that function alone, so the test has to stop
    // itself before it relies on a hosting that may not be there.
    if (HasFatalFailure()) return;
    const auto b_account = *b.hub()->core()->account_id();
    // carol was made a trusted contact in SetUp; setting field 7 of her contact record to 0 takes
    // that back.
    const velkaron_space::account::Change untrust{7, velkaron_encoding::value::Value(std::uint64_t{0})};
    const auto ops = b.hub()->core()->contact_ops(carol_->id(), std::span(&untrust, 1));
    ASSERT_FALSE(ops.empty());
    // This goes to bob's account and not to the relationship space, so the heads taken below
    // belong to the space the pass will write to.
    ASSERT_TRUE(b.hub()->write_and_push(b_account, ops));
    // C stops counting as a host as soon as the account says so, before any pass has run. The pass
    // then brings the relationship space into line.
    EXPECT_TRUE(hs::my_hosts(*b.hub()).empty());
    const auto before = heads(b);
    run(b, hs::keep_as_hosted(b.hub()));
    const auto h = hostings(b);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].ended);
    // The end is recorded as bob's, because it is his device that writes it.
    EXPECT_EQ(h[0].ended_by, bob_->id());
    EXPECT_TRUE(b.hub()->core()->reach_of(space, bob_->id()).empty()) << "C is gone from the reach";
    // One entry ended it, one took C out; the next pass writes nothing.
    const auto after = heads(b);
    EXPECT_NE(after, before);
    run(b, hs::keep_as_hosted(b.hub()));
    EXPECT_EQ(heads(b), after);
}

// A token that two hosted stores list names no hosting: neither person
// may claim the other's.
TEST_F(HostingHubs, ATokenInTwoStoresNamesNoHosting) {
    named_host(*this, c, b, space, bob_->id());
    if (HasFatalFailure()) return;
    const auto token = b.hub()->core()->reach_of(space, bob_->id()).at(0).token;
    ASSERT_TRUE(hs::token_owner(*c.hub(), token));
    Key32 other{};
    // A made-up person; the id has only to differ from bob's.
    other.fill(0x5a);
    // Opening the store puts it into stores, which the at() below needs, as at() throws for a key
    // that is missing.
    hs::open_store(*c.hub(), other);
    auto* hosted = hs::state(*c.hub());
    {
        std::lock_guard lock(hosted->mutex);
        hosted->stores.at(other).register_token(token);
    }
    // The token still counts as a hosted one, but with two stores listing it there is no single
    // owner to return, not even bob, who had it first.
    EXPECT_TRUE(hs::is_hosted_token(*c.hub(), token));
    EXPECT_FALSE(hs::token_owner(*c.hub(), token));
}

TEST_F(HostingHubs, GrantsOfOtherSignersOrPeopleDoNotCount) {
    ASSERT_TRUE(hs::offer(*c.hub(), bob_ref(), {}, 10, std::nullopt));
    const auto h = hostings(c);
    ASSERT_EQ(h.size(), 1u);
    // Both bad grants start as copies of a valid one, so each differs from it in one respect: the
    // first in its signer, the second in the person it names.
    auto grant = *velkaron_space::grant::Grant::open(h[0].servings[0].second);
    // Signed by a key that is no device of carol's, and one naming someone else.
    const auto stranger = velkaron_identity::log::DeviceKeys::generate();
    auto other = grant;
    other.hosted_id = carol_->id();
    // The second is signed with C's real key, so it can be turned down for its hosted_id alone.
    const std::vector<std::vector<std::uint8_t>> bad{grant.sign(stranger.signing), other.sign(*c.hub()->keys->signing)};
    std::vector<velkaron_space::entry::SpaceOp> ops;
    for (const auto& g : bad) ops.push_back(relationship::create_host_serving(h[0].offer, g));
    ASSERT_TRUE(c.hub()->write_and_push(space, ops));
    const auto servings = hostings(c)[0].servings;
    // The space itself takes in all three servings. Sorting out the ones that count is left to
    // hs::grants, so code that reads servings directly must not take them as valid.
    ASSERT_EQ(servings.size(), 3u);
    const auto valid = hs::grants(*c.hub(), carol_->id(), bob_->id(), servings);
    ASSERT_EQ(valid.size(), 1u);
    EXPECT_EQ(valid[0].second.signer, c.device());
    EXPECT_EQ(valid[0].second.hosted_id, bob_->id());
}

// Carol's root replaced twice at once, each replacement unaware of the
// other, under her genesis policy that names no guardian: her identity is
// frozen, and no grant of hers counts any more.
TEST_F(HostingHubs, AFrozenHostsGrantsCountForNobody) {
    // The hosting is first brought to where B counts C as a host, so that the empty result at the
    // end comes from the freeze.
    ASSERT_TRUE(hs::offer(*c.hub(), bob_ref(), {}, 10, std::nullopt));
    ASSERT_TRUE(own_devices::until([&] { return hostings(b).size() == 1; }));
    ASSERT_TRUE(hs::accept(*b.hub(), bob_ref()));
    ASSERT_TRUE(own_devices::until([&] { return hs::my_hosts(*b.hub()).size() == 1; }));

    using velkaron_identity::entry::EntryBuilder;
    using velkaron_identity::entry::IdentityOp;
    using velkaron_identity::log::Power;
    const auto& log = carol_->created.log;
    const auto root = carol_->created.phrase.root_signing_key();
    std::vector<std::vector<std::uint8_t>> replacements;
    for (int i = 0; i < 2; ++i) {
        const auto next = velkaron_identity::log::DeviceKeys::generate();
        // Nothing is added to the log between the two rounds, so both entries name the same heads
        // as parents and stand side by side. Built one on the other, they would be two ordinary
        // replacements in a row.
        auto entry = EntryBuilder::make(log.id(), log.heads())
                         .op(IdentityOp::add_key(next.signing.public_key(), Power::Root, std::nullopt,
                                                 velkaron_identity::entry::add_key_proof(next.signing, log.id(),
                                                                                         Power::Root, nullptr),
                                                 next.hybrid.public_key()))
                         .op(IdentityOp::remove_key(root.public_key()))
                         .sign(root);
        ASSERT_TRUE(entry) << entry.error().message();
        replacements.push_back(entry->encode());
    }
    // carol's identity as B sees it, or null while B holds no log of hers.
    const auto host_state = [&] {
        auto core = b.hub()->core();
        const auto* theirs = core->log_of(carol_->id());
        return theirs ? theirs->state() : nullptr;
    };
    ASSERT_TRUE(host_state() && !host_state()->frozen);
    // The entries are given to B directly, so the test does not depend on C or on the session to
    // bring them.
    ASSERT_TRUE(b.hub()->core()->ingest_other(carol_->id(), replacements));
    ASSERT_TRUE(host_state());
    EXPECT_TRUE(host_state()->frozen);

    // The hosting is still there to list; its grants open, but count for
    // nobody.
    const auto rows = hs::all(*b.hub());
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].hosting.servings.size(), 1u);
    // The grant still opens, so its bytes are not the reason it is dropped; the state of the
    // signer's identity is.
    EXPECT_TRUE(velkaron_space::grant::Grant::open(rows[0].hosting.servings[0].second));
    EXPECT_TRUE(hs::grants(*b.hub(), carol_->id(), bob_->id(), rows[0].hosting.servings).empty());
    EXPECT_TRUE(hs::my_hosts(*b.hub()).empty());
}

// Two hostings of bob, the first ended: C serves him once, by the live one.
TEST_F(HostingHubs, ServingKeepsOneRecordAPerson) {
    const velkaron_interface::Ref contact(velkaron_interface::Ref::Name{"contact"});
    // The two hostings differ in their envelopes, 10 and then 20, so the limits at the end tell
    // which of them C serves by.
    ASSERT_TRUE(hs::offer(*c.hub(), contact, {}, 10, std::nullopt));
    ASSERT_TRUE(own_devices::until([&] { return hostings(b).size() == 1; }));
    ASSERT_TRUE(hs::accept(*b.hub(), contact));
    ASSERT_TRUE(own_devices::until([&] { return hs::serving(*c.hub()).size() == 1; }));
    ASSERT_TRUE(*hs::end(*b.hub(), contact));
    ASSERT_TRUE(own_devices::until([&] {
        const auto s = hs::serving(*c.hub());
        return s.size() == 1 && !s[0].live;
    }));
    // Kept to show later that the record C serves by belongs to another node.
    const auto ended_node = hs::serving(*c.hub())[0].node;
    // After an end, an offer makes a new hosting and does not revive the old one. While a hosting
    // is open, a further offer rewrites it, as OfferAcceptPresentNameAndEnd shows.
    ASSERT_TRUE(hs::offer(*c.hub(), contact, {}, 20, std::nullopt));
    ASSERT_TRUE(own_devices::until([&] { return hostings(b).size() == 2; }));
    ASSERT_TRUE(hs::accept(*b.hub(), contact));
    // The size is 1 before and after, so live is what tells the new hosting from the ended one.
    ASSERT_TRUE(own_devices::until([&] {
        const auto s = hs::serving(*c.hub());
        return s.size() == 1 && s[0].live;
    }));
    const auto s = hs::serving(*c.hub());
    EXPECT_EQ(s[0].person, bob_->id());
    EXPECT_NE(s[0].node, ended_node);
    EXPECT_EQ(s[0].limits.waiting, 20u);
    // Both hostings remain in the space; the choice of one for the person is made by hs::serving.
    EXPECT_EQ(hostings(c).size(), 2u);
}

// One request through the device's control socket.
template <class R, class A>
std::expected<R, SocketRefusal> over_socket(Device& d, const A& args) {
    // The leading :: reaches the global helper. Without it the name would find this template,
    // which takes other arguments and hides the global one.
    return ::over_socket<R>(d.hub()->runtime, d.paths().socket, args);
}

// Takes a hosting from offer to end again, this time through the control socket, so it also covers
// how arguments, replies and refusals are carried there.
TEST_F(HostingHubs, RequestsOverTheControlSocket) {
    namespace table = velkaron_interface::table;
    const auto contact = velkaron_interface::typed::Reference::text("contact");

    // Without who, 188 to 190 are refused before anything is called.
    const auto before = heads(c);
    const auto no_offer = over_socket<table::HostOfferReply>(c, table::HostOfferArgs{});
    const auto no_accept = over_socket<table::HostAcceptReply>(c, table::HostAcceptArgs{});
    const auto no_end = over_socket<table::HostEndReply>(c, table::HostEndArgs{});
    ASSERT_FALSE(no_offer);
    ASSERT_FALSE(no_accept);
    ASSERT_FALSE(no_end);
    // A refusal is a pair, and its second part is the text shown to the user.
    for (const auto* text : {&no_offer.error().second, &no_accept.error().second, &no_end.error().second})
        EXPECT_EQ(*text, "missing argument who");
    table::HostAcceptArgs accept_nothing;
    accept_nothing.who = contact;
    const auto nothing = over_socket<table::HostAcceptReply>(c, accept_nothing);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().second, "contact has not offered to host you");
    EXPECT_EQ(heads(c), before);

    // 188 on C: envelopes 10, the default relay allowance.
    table::HostOfferArgs offer;
    offer.who = contact;
    offer.envelopes = 10;
    const auto offered = over_socket<table::HostOfferReply>(c, offer);
    ASSERT_TRUE(offered) << offered.error().second;
    EXPECT_EQ(offered->devices, std::vector<std::string>{"C"});
    ASSERT_EQ(offered->on.size(), 1u);
    // The services that the grant carries as 3, 4 and 5, given by name in the reply.
    EXPECT_EQ(offered->on[0].services, (std::vector<std::string>{"mailbox", "rendezvous", "relay"}));

    // 191 on B: the offer as bob sees it, not yet accepted.
    std::optional<table::HostingReply> listed;
    // The latest listing of the device, when it has one hosting.
    const auto one_hosting = [&](Device& d) {
        // Keeps the reply only when it has exactly one row. Otherwise listed stays as it was, so
        // its content is to be trusted after a true result and not after a false one.
        auto got = over_socket<table::HostingReply>(d, table::HostingArgs{});
        if (!got || got->hosting.size() != 1) return false;
        listed.emplace(std::move(*got));
        return true;
    };
    ASSERT_TRUE(own_devices::until([&] { return one_hosting(b); }));
    // Refers into listed, which the next successful one_hosting replaces. It must not be used past
    // the poll on C below.
    const auto& row = listed->hosting[0];
    EXPECT_FALSE(row.mine);
    EXPECT_FALSE(row.accepted);
    EXPECT_FALSE(row.ended);
    EXPECT_EQ(row.who, carol_->id());
    EXPECT_EQ(row.envelopes, 10u);
    // No relay figure was sent, so this is the default of 50 MB in bytes.
    EXPECT_EQ(row.relay_bytes, 50'000'000u);
    EXPECT_TRUE(row.sees.starts_with("The host's devices see who leaves you envelopes"));

    // 189 on B, then 191 on C shows it accepted and its own.
    table::HostAcceptArgs accept;
    accept.who = contact;
    const auto accepted = over_socket<table::HostAcceptReply>(b, accept);
    ASSERT_TRUE(accepted) << accepted.error().second;
    EXPECT_FALSE(accepted->sees.empty());
    // The listing is fetched anew at each try, and accepted is read after the fetch, so the wait
    // ends once bob's acceptance has reached C.
    ASSERT_TRUE(own_devices::until([&] { return one_hosting(c) && listed->hosting[0].accepted; }));
    EXPECT_TRUE(listed->hosting[0].mine);
    EXPECT_EQ(listed->hosting[0].who, bob_->id());

    // 190 on B ends it; both sides list it ended.
    table::HostEndArgs end;
    end.who = contact;
    const auto ended = over_socket<table::HostEndReply>(b, end);
    ASSERT_TRUE(ended) << ended.error().second;
    EXPECT_TRUE(ended->ended);
    // B wrote the end and C learns of it over the session, so both are polled. EXPECT lets the
    // loop go on to C when B fails.
    for (Device* d : {&b, &c}) {
        EXPECT_TRUE(own_devices::until([&] { return one_hosting(*d) && listed->hosting[0].ended; }))
            << (d == &b ? "B" : "C");
    }
}

}  // namespace hosting_hubs

}  // namespace
