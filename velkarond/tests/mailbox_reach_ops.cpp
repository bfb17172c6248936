// The reach operations on one running hub: alice's device A shares a
// relationship space with bob (a contact whose devices never run); her
// other device H2 is a mailbox host that never runs either, so it gives no
// token. What the account and the space hold after each operation.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/grant.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace mailbox_reach_ops_test {

using namespace own_devices;
using namespace nat_pair;
namespace mb = velkarond::mailbox;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

// Builds alice's account and relationship space as sealed entries, starts device A on them, and
// calls the reach operations one at a time. After each call the tests compare four things that
// must agree: the no records in the account, the list in the space, the account entries that list
// rests on, and the active tokens in A's own store. The values below pick the starting state. H2
// is known to the account but never answers, so an entry naming it can only come from the lists
// the fixture wrote itself.
struct World {
    bool a_host = true;      // A serves as a mailbox host, with service 6
    bool h2_host = true;     // so does H2
    bool trusted = true;     // bob is a trusted contact
    bool h2_named = false;   // alice's list in the genesis names H2
    bool conflict = false;   // two concurrent lists of alice's, each naming H2
    bool said_no = false;    // the account holds alice's no for the space
};

// Makes an entry without asking the host for it. The token is one repeated byte, so two entries
// for the same host built with different bytes are different values, which the conflict world
// relies on.
relationship::Reach entry_for(const Device& host, std::uint8_t token) {
    relationship::Reach r;
    r.endpoints.push_back(velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record());
    r.host = host.link();
    r.token.fill(token);
    return r;
}

// Eight hex digits, the first four bytes of the key. It serves both as a device's name and as
// typed text, so that a name and a key prefix can clash.
std::string hex8(const Key32& key) { return velkaron_encoding::text::hex(key).substr(0, 8); }

// One hub runs here, on A; the other two devices exist only as keys and records. Each test calls
// start first, since the helpers read the running hub and the space ids that start fills in.
class MailboxReachOps : public ::testing::Test {
  protected:
    void start(const World& w) {
        alice_ = make_person({&a, &h2});
        bob_ = make_person({&b});
        // In the core's order of hosts (by device key) the first is called
        // "Desk Ünï" and the second by the first's key prefix.
        const bool a_first = a.device() < h2.device();
        // Which device has the smaller key is not fixed here, so a test that depends on the order
        // must go by first_ and second_ and not by a and h2.
        first_ = a_first ? &a : &h2;
        second_ = a_first ? &h2 : &a;
        // The order matters: write_spaces needs the people and first_ and second_, hold_contact
        // needs the filled spaces, and the hub reads them as it starts.
        write_spaces(w);
        hold_contact(a, *bob_, spaces);
        // A host by its settings: the outside pass leaves its host fields
        // as written here.
        // The passes are the test's own: the hub runs no mailbox loop.
        ASSERT_TRUE(a.start("127.0.0.1:0", [](Daemon& hub) {
            hub.config()->host = true;
            hub.mailbox->service_loop = false;
        }));
        // A started hub has not necessarily read everything yet. The tests use the opened space,
        // the account and contacts().at(0) without checking, so all three must be there before
        // start returns.
        ASSERT_TRUE(own_devices::until([&] {
            auto core = a.hub()->core();
            return velkarond::core::open_in(core->holders, spaces.relationship) && core->contacts().size() == 1 &&
                   core->account();
        }));
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return a.hub()->runtime.block_on(std::move(task));
    }
    mb::Id32 space() const { return spaces.relationship; }
    std::vector<relationship::Reach> reach() { return a.hub()->core()->reach_of(space(), alice_->id()); }
    // Tells which writes the present list comes from. Comparing it before and after a call shows
    // whether the list was written at all, even where its content would look the same.
    std::vector<std::string> set_by() { return a.hub()->core()->list_set_by(space()); }
    account::HostsNo hosts_no() { return a.hub()->core()->hosts_no(space()); }
    std::vector<mb::Id32> rests() {
        auto core = a.hub()->core();
        return relationship::rests_on(velkarond::core::open_in(core->holders, space())->state(), alice_->id());
    }
    std::vector<mb::Token> active() {
        // The running hub uses the same store, so it is read under own_mutex; the caller gets a
        // vector of its own to look at after the lock is gone.
        std::lock_guard lock(a.hub()->mailbox->own_mutex);
        return a.hub()->mailbox->own.active();
    }
    // Writes the refusal to the account only: a list that names the host goes on naming it until
    // take_out_host is called. Gives the ids of the account entries behind the refusal, or none if
    // recording failed, which is also noted as a test failure.
    std::vector<mb::Id32> refuse(const Device& host) {
        auto ids = mb::record(*a.hub(), mb::NotThisHost{{space()}, "Bob", host.link()});
        EXPECT_TRUE(ids) << ids.error().message();
        return ids ? *ids : std::vector<mb::Id32>{};
    }
    // The account entry behind the record refusing the host.
    std::optional<mb::Id32> refusal_of(const Device& host) {
        auto core = a.hub()->core();
        // Goes from the refusal to its node in the account and from there to the entry that
        // created the node, because rests() gives entry ids and the two could not be compared
        // otherwise.
        for (const auto& [node, refused] : core->hosts_no(space()).not_this_list)
            if (refused == host.link()) return core->account()->space->state().node(node)->created_in();
        return std::nullopt;
    }

    Device a{"ops-a"};
    Device h2{"ops-h2"};
    Device b{"ops-b"};
    // Both point at members of this fixture and are null until start has compared the keys.
    const Device* first_ = nullptr;
    const Device* second_ = nullptr;
    std::optional<NatPerson> alice_;
    std::optional<NatPerson> bob_;
    ContactSpaces spaces;

  private:
    // Signs with alice's own log and key and keeps the encoded entries, which hold_contact hands
    // to A before it starts. Entry times count up from 1 in each space. A failure aborts the whole
    // test program, so the code after it can take every id as filled in.
    void write_spaces(const World& w) {
        const auto& log = alice_->created.log;
        const auto& key = alice_->first.signing;
        const std::vector both{alice_->created.identity_key.public_key(), bob_->created.identity_key.public_key()};
        auto ops = relationship::genesis_ops(alice_->id(), bob_->id());
        if (w.h2_named) ops.push_back(relationship::set_reach(alice_->id(), std::vector{entry_for(h2, 1)}));
        auto rel = Space::create_with(NodeKind::uint(3), log, key, both, std::move(ops), 1);
        if (!rel) std::abort();
        spaces.relationship = rel->space.id();
        spaces.relationship_entries.push_back(rel->genesis.encode());
        if (w.conflict) {
            auto one = rel->space.write_entry(log, key, {relationship::set_reach(alice_->id(), std::vector{entry_for(h2, 2)})}, 2);
            if (!one) std::abort();
            // Leaving the first entry out of what the second builds on makes the two concurrent.
            // Written one after the other, the later list would replace the earlier one and there
            // would be no conflict to settle.
            const std::vector excluded{one->id};
            auto other = rel->space.write_concurrent(log, key, excluded,
                                                     {relationship::set_reach(alice_->id(), std::vector{entry_for(h2, 3)})}, 3);
            if (!other) std::abort();
            spaces.relationship_entries.push_back(one->sealed.encode());
            spaces.relationship_entries.push_back(other->sealed.encode());
        }

        const std::vector mine{alice_->created.identity_key.public_key()};
        auto acc = Space::create(NodeKind::uint(1), log, key, mine, 1);
        if (!acc) std::abort();
        spaces.account = acc->space.id();
        spaces.account_entries.push_back(acc->genesis.encode());
        std::uint64_t time = 2;
        // An operation list may come out empty when there is nothing to change. It then makes no
        // entry and uses up no time.
        const auto write = [&](account::Ops written) {
            if (written.empty()) return;
            auto entry = acc->space.write(log, key, std::move(written), time++);
            if (!entry) std::abort();
            spaces.account_entries.push_back(entry->encode());
        };
        // The devices must exist before own_host_ops is called below, since it works out its
        // operations from the account's state at that moment.
        write({account::create_contact(bob_->id(), "Bob", spaces.relationship, w.trusted, true),
               account::create_device(first_->device(), "Desk Ünï", true, false),
               account::create_device(second_->device(), hex8(first_->device()), true, false)});
        const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
        write(account::own_host_ops(acc->space.state(), a.device(), w.a_host, w.a_host, endpoints, true));
        write(account::own_host_ops(acc->space.state(), h2.device(), w.h2_host, w.h2_host, endpoints, true));
        if (w.said_no) write(account::say_no_ops(acc->space.state(), spaces.relationship, "Bob"));
    }
};

TEST_F(MailboxReachOps, AHostIsFoundByItsNameOrKeyPrefixFirstInTheCoresOrder) {
    start({});
    {
        const auto hosts = a.hub()->core()->mailboxes();
        ASSERT_EQ(hosts.size(), 2u);
        ASSERT_EQ(hosts[0].host_key, first_->device());
    }
    std::string upper4 = velkaron_encoding::text::hex(second_->device()).substr(0, 4);
    for (auto& c : upper4) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string three = velkaron_encoding::text::hex(second_->device()).substr(0, 3);
    // The text in three is one digit shorter than upper4, so the two rows together fix the
    // shortest key prefix at four hex digits. The eight digits of the first device's key fit both
    // hosts, as a key prefix of the first and as the whole name of the second; the first in the
    // core's order is taken.
    const struct {
        const char* what;
        std::string typed;
        const Device* found;
        std::string refusal;
    } cases[] = {
        {"white space around, other letter case", "  desk ÜNÏ \t", first_, ""},
        {"four hex digits in capitals", upper4, second_, ""},
        {"a key prefix of the first wins over the second's exact name", hex8(first_->device()), first_, ""},
        {"fewer than four bytes match names only", three, nullptr, "\"" + three + "\" is not a host of yours"},
        {"no such host, the text untrimmed", " nobody ", nullptr, "\" nobody \" is not a host of yours"},
        {"a whole name only", "desk", nullptr, "\"desk\" is not a host of yours"},
        {"quotes in the text escaped", "say \"hi\"", nullptr, "\"say \\\"hi\\\"\" is not a host of yours"},
    };
    for (const auto& c : cases) {
        const auto got = mb::host_by_name(*a.hub(), c.typed);
        if (c.found) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message();
            EXPECT_EQ(*got, c.found->link()) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message(), c.refusal) << c.what;
        }
    }
}

TEST(NamesLowerCase, UnicodesFullMappingForNames) {
    // Lower case here depends on context and may change the length: a capital sigma becomes ς at
    // the end of a word and σ elsewhere, and İ turns into two code points, three bytes for two.
    // The literals with \xff are split because B and b are hex digits and would otherwise be read
    // as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"Desk Ünï", "desk ünï"},
        {"ΟΔΥΣΣΕΥΣ ΣΑΣ", "οδυσσευς σας"},  // a final sigma at each word's end
        {"İstanbul", "i\u0307stanbul"},
        {"A\xff" "B", "a\xff" "b"},  // a byte that is no UTF-8 stays
        {"", ""},
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(velkarond::lower(text), lower) << text;
}

struct ShareCase {
    const char* what;
    World world;
    mb::ShareOutcome outcome;
    std::size_t list;     // entries in alice's list afterwards
    // Counts concurrent lists, not hosts: 0 while the field was never set, 1 after a write even if
    // the list is empty, 2 while two lists stand side by side.
    std::size_t values;   // values of her reach field afterwards
    bool said_no;         // the account's no afterwards
    // Set when the account's yes is still waiting for a host that can be named.
    bool yes_kept;
};

class MailboxReachShare : public MailboxReachOps, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(MailboxReachShare, OutcomeAndWhatIsWritten) {
    const auto& c = GetParam();
    start(c.world);
    const auto account_before = a.hub()->core()->set(spaces.account).size();
    const auto got = run(mb::share_reach(*a.hub(), space()));
    // NoHost and Waiting are outcomes of a call that succeeded, not errors, so this must hold for
    // every row.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.outcome);
    EXPECT_EQ(reach().size(), c.list);
    EXPECT_EQ(set_by().size(), c.values);
    EXPECT_EQ(hosts_no().said_no, c.said_no);
    EXPECT_EQ(a.hub()->core()->telling(space()).yes_kept, c.yes_kept);
    if (c.outcome == mb::ShareOutcome::NoHost) {
        EXPECT_EQ(a.hub()->core()->set(spaces.account).size(), account_before) << "not even the yes is written";
    }
}

// In the second row H2 serves but does not answer: the no is gone, a yes is kept, and the list
// stays unset. In the third A's own store answers at once, which is enough for Named with one
// entry although the account has two hosts. In the last the two lists name H2 with tokens of 2s
// and of 3s, and one list with one entry comes out.
INSTANTIATE_TEST_SUITE_P(
    Table, MailboxReachShare,
    ::testing::Values(
        ShareCase{"no host and no list", {.a_host = false, .h2_host = false, .said_no = true},
                  mb::ShareOutcome::NoHost, 0, 0, true, false},
        ShareCase{"a host that gives no token yet", {.a_host = false, .said_no = true}, mb::ShareOutcome::Waiting, 0,
                  0, false, true},
        ShareCase{"the own store", {.said_no = true}, mb::ShareOutcome::Named, 1, 1, false, false},
        ShareCase{"every host named already", {.a_host = false, .h2_named = true}, mb::ShareOutcome::Named, 1, 1,
                  false, false},
        ShareCase{"two concurrent lists become one", {.a_host = false, .conflict = true}, mb::ShareOutcome::Named, 1,
                  1, false, false}),
    [](const auto& info) {
        // The test library takes only letters, digits and underscores in these names and refuses
        // duplicates, so two descriptions must differ in more than their punctuation.
        std::string name = info.param.what;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST_F(MailboxReachOps, SharingAfterANoStillPendingKeepsTheHostsNamed) {
    start({});
    // If share_reach left this no in the pending set, the write_reach pass below would carry it
    // out and empty the list just shared.
    mb::pending_no(*a.hub(), space(), true);
    const auto got = run(mb::share_reach(*a.hub(), space()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, mb::ShareOutcome::Named);
    EXPECT_TRUE(a.hub()->mailbox->pending().empty()) << "the yes is the later word";
    ASSERT_TRUE(run(mb::write_reach(*a.hub(), space())));
    EXPECT_EQ(reach().size(), 1u) << "the reach writer has no no left to write";
}

TEST_F(MailboxReachOps, SayingNoAndYes) {
    start({.h2_named = true});
    auto hub = a.hub();
    // H2 was in the list and drops out: say_reach replaces the list with what the hosts give now,
    // whereas share_reach keeps the hosts already named.
    auto said = run(mb::say_reach(*hub, space(), true));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_TRUE(*said);
    ASSERT_EQ(reach().size(), 1u) << "the list is what the hosts gave now";
    EXPECT_EQ(reach()[0].host, a.link());
    ASSERT_EQ(active().size(), 1u);

    said = run(mb::say_reach(*hub, space(), false));
    ASSERT_TRUE(said) << said.error().message();
    // The inner false is the normal answer to a no that was carried out; a failure would show in
    // the outer result.
    EXPECT_FALSE(*said);
    EXPECT_TRUE(reach().empty());
    EXPECT_EQ(set_by().size(), 1u);
    EXPECT_TRUE(hosts_no().said_no);
    EXPECT_EQ(rests().size(), 1u);
    EXPECT_TRUE(active().empty()) << "the own store's token given there is revoked";
    EXPECT_TRUE(hub->mailbox->pending().empty());
}

TEST_F(MailboxReachOps, AYesNoHostAnswersLeavesTheListAndEndsThePendingNo) {
    start({.a_host = false, .h2_named = true});
    // A does not serve and H2 does not answer, so there is no token to write. The old list must
    // then stay as it is, since replacing it with nothing would turn a yes into a no.
    const auto before = set_by();
    mb::pending_no(*a.hub(), space(), true);
    const auto said = run(mb::say_reach(*a.hub(), space(), true));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_FALSE(*said);
    EXPECT_EQ(set_by(), before);
    EXPECT_TRUE(a.hub()->mailbox->pending().empty());
}

TEST_F(MailboxReachOps, TakingHostsOut) {
    start({.h2_named = true});
    auto hub = a.hub();
    // The inner bool says whether the host was taken out of the list. False does not mean that the
    // account was left alone, as the first call below shows.
    const auto take_out = [&](const Device& host) {
        auto got = run(mb::take_out_host(*hub, space(), host.link()));
        EXPECT_TRUE(got) << got.error().message();
        return got && *got;
    };
    // Not in the list: the account's no is written all the same.
    auto before = set_by();
    EXPECT_FALSE(take_out(a));
    EXPECT_EQ(set_by(), before);
    EXPECT_TRUE(hosts_no().not_this(a.link()));

    // The yes deletes that no again, and A names itself after H2.
    ASSERT_TRUE(run(mb::share_reach(*hub, space())));
    EXPECT_FALSE(hosts_no().not_this(a.link()));
    ASSERT_EQ(reach().size(), 2u);
    EXPECT_EQ(reach()[1].host, a.link());

    EXPECT_TRUE(take_out(h2));
    ASSERT_EQ(reach().size(), 1u);
    EXPECT_EQ(reach()[0].host, a.link());
    ASSERT_TRUE(refusal_of(h2));
    EXPECT_EQ(rests(), std::vector{*refusal_of(h2)});
    EXPECT_EQ(active().size(), 1u) << "A is still named";

    before = set_by();
    EXPECT_FALSE(take_out(h2));
    EXPECT_EQ(set_by(), before);

    // Refused before it was taken out: the list rests on that refusal.
    const auto refused = refuse(a);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(take_out(a));
    EXPECT_TRUE(reach().empty());
    EXPECT_EQ(rests(), refused);
    EXPECT_TRUE(active().empty()) << "the last host went: the own store's tokens there are revoked";
}

TEST_F(MailboxReachOps, ARemovedDeviceLeavesEveryListWithoutRevoking) {
    start({.h2_named = true});
    auto hub = a.hub();
    ASSERT_TRUE(run(mb::share_reach(*hub, space())));
    ASSERT_EQ(reach().size(), 2u);
    auto before = set_by();
    Key32 nobody{};
    nobody.fill(0x42);
    // The call is given a host and no space, so it has to find the lists that name it.
    mb::take_out_removed(*hub, nobody);
    EXPECT_EQ(set_by(), before) << "no list names it: nothing is written";

    // A write that finds the decision changed meanwhile leaves the list:
    // the next call writes it.
    ASSERT_TRUE(own_devices::until([&] {
        mb::take_out_removed(*hub, h2.link());
        return reach().size() == 1;
    }));
    EXPECT_EQ(reach()[0].host, a.link());
    ASSERT_TRUE(own_devices::until([&] {
        mb::take_out_removed(*hub, a.link());
        return reach().empty();
    }));
    // The list ends up set and empty, yet the token stays active. Unlike after take_out_host, an
    // empty list does not mean here that the own store's tokens are gone.
    EXPECT_EQ(set_by().size(), 1u);
    EXPECT_EQ(active().size(), 1u) << "no token is revoked here";
}

TEST_F(MailboxReachOps, PeersChangedRevokesTheTokensOfARefusedContact) {
    start({});
    auto hub = a.hub();
    ASSERT_TRUE(run(mb::share_reach(*hub, space())));
    ASSERT_EQ(active().size(), 1u);
    const auto token = active()[0];
    // With bob not refused the call must change nothing, which shows that the later revoking comes
    // from the refusal and not from the call alone.
    hub->sessions->peers_changed();
    EXPECT_EQ(active().size(), 1u) << "bob is not refused";

    std::vector<velkarond::core::SpaceOp> ops;
    {
        // The node is read in a block of its own, so the handle from hub->core() is gone before
        // write_and_push is called on the same hub.
        auto core = hub->core();
        ops.push_back(account::set_field(core->contacts().at(0).node, 8, 1));
    }
    ASSERT_TRUE(hub->write_and_push(spaces.account, std::move(ops)));
    ASSERT_TRUE(hub->core()->contacts().at(0).refused);
    hub->sessions->peers_changed();
    EXPECT_TRUE(active().empty());
    EXPECT_FALSE(hub->mailbox->is_active(token));
}

TEST_F(MailboxReachOps, MeetingNamesTheHostsAndUnmeetingTakesTheTokensBack) {
    start({});
    auto hub = a.hub();
    auto fresh = run(mb::on_meeting(*hub, space()));
    ASSERT_TRUE(fresh) << fresh.error().message();
    ASSERT_EQ(fresh->size(), 1u) << "H2 has no session: only A gives a token";
    EXPECT_EQ(reach(), *fresh);
    EXPECT_EQ(active(), std::vector{(*fresh)[0].token});
    // The entries from on_meeting are what a caller has to keep to undo the meeting: unmeet is
    // given them and not the space.
    run(mb::unmeet(*hub, *fresh));
    EXPECT_TRUE(active().empty());

    // The space refuses A now: meeting names nobody and writes nothing.
    refuse(a);
    const auto before = set_by();
    fresh = run(mb::on_meeting(*hub, space()));
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_TRUE(fresh->empty());
    EXPECT_EQ(set_by(), before);
}

// A space this device does not hold: every write to it fails.
TEST_F(MailboxReachOps, AFailedWriteTakesItsFreshTokensBack) {
    start({});
    auto hub = a.hub();
    mb::Id32 elsewhere{};
    elsewhere.fill(0x5a);
    const auto met = run(mb::on_meeting(*hub, elsewhere));
    EXPECT_FALSE(met);
    const auto said = run(mb::say_reach(*hub, elsewhere, true));
    EXPECT_FALSE(said);
    EXPECT_TRUE(active().empty()) << "the own store's tokens made for the writes are revoked";
    {
        std::lock_guard lock(hub->mailbox->own_mutex);
        // One token comes from on_meeting and one from say_reach. Each was made before its write
        // failed, and the store keeps a record of what it revoked.
        EXPECT_EQ(hub->mailbox->own.saved().revoked.size(), 2u);
    }

    // The call reports the failure, but the no is not lost: it stays in the pending set, from
    // which write_reach can carry it out later.
    EXPECT_FALSE(run(mb::say_reach(*hub, elsewhere, false)));
    EXPECT_TRUE(hub->mailbox->pending().contains(elsewhere)) << "the no waits to be written";
}

}  // namespace mailbox_reach_ops_test
