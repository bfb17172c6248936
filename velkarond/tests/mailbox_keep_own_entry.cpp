// This device's own entries in its person's reach lists: what keeping one
// entry current does to a list, and a running host writing the kept list.

#include <gtest/gtest.h>

#include "velkarond/mailbox/keep_own_entry.hpp"
#include "velkarond/tests/mailbox_reach_hub.hpp"

namespace mailbox_keep_own_entry_test {

using namespace mailbox_reach_hub;
using velkaron_space::grant::Endpoint;

mb::Token tok(std::uint8_t n) {
    mb::Token t{};
    t.fill(n);
    return t;
}

// Fresh tokens are random: a case names the i-th made one by this mark.
mb::Token fresh_mark(std::uint8_t i) { return tok(static_cast<std::uint8_t>(0xf0 + i)); }

mb::Id32 host_of(std::uint8_t n) {
    mb::Id32 h{};
    h.fill(n);
    return h;
}

const mb::Id32 OWN = host_of(1);
const mb::Id32 OTHER = host_of(2);

std::vector<Endpoint> endpoints(std::initializer_list<const char*> texts) {
    std::vector<Endpoint> out;
    for (const char* t : texts) out.push_back(*Endpoint::parse(t));
    return out;
}

// The default address is the one the table's grant_at names, so an entry built without addresses
// already agrees with the grant and just its token can be out of date.
relationship::Reach entry(const mb::Id32& host, std::uint8_t token,
                          std::initializer_list<const char*> at = {"192.0.2.1:7171"}) {
    relationship::Reach r;
    for (const auto& e : endpoints(at)) r.endpoints.push_back(e.record());
    r.host = host;
    r.token = tok(token);
    return r;
}

// One call of kept_current and its result. In addresses, nullopt means there is no own grant and
// an empty list means a grant that names no addresses; both leave the entry's addresses alone. In
// want, fresh tokens are written as marks, and fresh says how many must have been made.
struct KeptCase {
    const char* what;
    std::vector<relationship::Reach> entries;
    std::optional<std::vector<Endpoint>> addresses;
    std::vector<mb::Token> active;
    std::vector<mb::Token> to_replace;
    std::vector<mb::Token> given;  // ascending, as the core gives them
    std::vector<relationship::Reach> want;
    bool changed;
    std::size_t fresh;
};

// In the second row token 5 is no longer active, so the given tokens 4, 5, 6, 7 are tried in
// ascending order and 6 is the first active one. That active lists 7 before 6 does not matter. A
// token in to_replace is passed over even while active, and a fresh token is made when none is
// left.
TEST(MailboxKeptCurrent, Table) {
    const auto grant_at = endpoints({"192.0.2.1:7171"});
    auto with_token = [](relationship::Reach r, const mb::Token& t) {
        r.token = t;
        return r;
    };
    auto moved = [](relationship::Reach r, std::initializer_list<const char*> at) {
        r.endpoints.clear();
        for (const auto& e : endpoints(at)) r.endpoints.push_back(e.record());
        return r;
    };
    const KeptCase cases[] = {
        {"an active token at the grant's addresses: nothing changes",
         {entry(OWN, 5)}, grant_at, {tok(5)}, {}, {tok(5)}, {entry(OWN, 5)}, false, 0},
        {"a revoked token: the smallest given token still active",
         {entry(OWN, 5)}, grant_at, {tok(7), tok(6)}, {}, {tok(4), tok(5), tok(6), tok(7)},
         {entry(OWN, 6)}, true, 0},
        {"a revoked token and none given active: a fresh one",
         {entry(OWN, 5)}, grant_at, {tok(9)}, {}, {tok(5)}, {with_token(entry(OWN, 5), fresh_mark(0))}, true, 1},
        {"an active token to replace, no other given: a fresh one",
         {entry(OWN, 5)}, grant_at, {tok(5)}, {tok(5)}, {tok(5)}, {with_token(entry(OWN, 5), fresh_mark(0))}, true, 1},
        {"a token to replace is never chosen again",
         {entry(OWN, 5)}, grant_at, {tok(3), tok(5), tok(6)}, {tok(3), tok(5)}, {tok(3), tok(5), tok(6)},
         {entry(OWN, 6)}, true, 0},
        {"the grant moved: its addresses replace the entry's",
         {entry(OWN, 5)}, endpoints({"192.0.2.9:7171", "[2001:db8::1]:7171"}), {tok(5)}, {}, {tok(5)},
         {moved(entry(OWN, 5), {"192.0.2.9:7171", "[2001:db8::1]:7171"})}, true, 0},
        {"one address of the same count differs",
         {entry(OWN, 5)}, endpoints({"192.0.2.1:7172"}), {tok(5)}, {}, {tok(5)},
         {moved(entry(OWN, 5), {"192.0.2.1:7172"})}, true, 0},
        {"the grant names no addresses: the entry's stay",
         {entry(OWN, 5)}, std::vector<Endpoint>{}, {tok(5)}, {}, {tok(5)}, {entry(OWN, 5)}, false, 0},
        {"no own grant: the entry's addresses stay, its token is kept current",
         {entry(OWN, 5)}, std::nullopt, {tok(6)}, {}, {tok(5), tok(6)}, {entry(OWN, 6)}, true, 0},
        {"another host's entry is not touched",
         {entry(OTHER, 5, {"192.0.2.2:1"}), entry(OWN, 6)}, grant_at, {tok(6)}, {}, {tok(6)},
         {entry(OTHER, 5, {"192.0.2.2:1"}), entry(OWN, 6)}, false, 0},
        {"the device named twice: both take the same reused token",
         {entry(OWN, 5), entry(OWN, 6)}, grant_at, {tok(8)}, {}, {tok(5), tok(6), tok(8)},
         {entry(OWN, 8), entry(OWN, 8)}, true, 0},
        {"the device named twice, nothing to reuse: a fresh token each",
         {entry(OWN, 5), entry(OWN, 6)}, grant_at, {}, {}, {tok(5), tok(6)},
         {with_token(entry(OWN, 5), fresh_mark(0)), with_token(entry(OWN, 6), fresh_mark(1))}, true, 2},
    };
    for (const KeptCase& c : cases) {
        // kept_current edits the list in place, so it works on a copy of the constant case.
        auto entries = c.entries;
        std::vector<mb::Token> fresh;
        EXPECT_EQ(mb::kept_current(entries, OWN, c.addresses, c.active, c.to_replace, c.given, fresh), c.changed)
            << c.what;
        // This must stop the test on a mismatch, because the loop below replaces as many marks as
        // there are fresh tokens and a missing one would leave its mark in want.
        ASSERT_EQ(fresh.size(), c.fresh) << c.what;
        auto want = c.want;
        // Marks become the random tokens by position: fresh_mark(0) stands for fresh[0],
        // fresh_mark(1) for fresh[1]. This also pins the order, so the first entry that needs a
        // token gets the first one made.
        for (auto& r : want)
            for (std::uint8_t i = 0; i < fresh.size(); ++i)
                if (r.token == fresh_mark(i)) r.token = fresh[i];
        EXPECT_EQ(entries, want) << c.what;
        for (const auto& t : fresh) {
            EXPECT_EQ(std::ranges::count(c.active, t), 0) << c.what << ": a fresh token is a new one";
            EXPECT_EQ(std::ranges::count(fresh, t), 1) << c.what;
        }
    }
}

class MailboxKeepOwnEntry : public MailboxReach {
  protected:
    // An entry naming A at the address its host fields give.
    relationship::Reach own(std::uint8_t token) {
        // The entry names A by its link key, so the people are made first. This lets a test build
        // its list before start, and since own is called again afterwards, make_people has to
        // tolerate repeated calls.
        make_people();
        return entry(a.link(), token, {"127.0.0.1:9"});
    }
    void keep() { mb::keep_own_entry(*a.hub()); }
    // Comparing this before and after a pass shows whether the list was written again, which
    // reach() would not show if the new list had the same contents.
    std::vector<std::string> set_now() { return a.hub()->core()->list_set_by(spaces.relationship); }
    void register_token(std::uint8_t n) {
        // The token must be new to A's store, as a repeated registration would not answer Now.
        ASSERT_EQ(mb::register_token(*a.hub(), tok(n)), mb::Registered::Now);
    }
};

enum class Kept { Renewed, Unchanged, Removed };

struct KeepCase {
    const char* what;
    Shape shape;
    bool other_first;  // an entry of another host before A's
    bool registered;   // A's token is active in its own store
    Kept kept;
};

class MailboxKeepOwnEntryCases : public MailboxKeepOwnEntry, public ::testing::WithParamInterface<KeepCase> {};

// Each case builds a list with A's entry at the end, starts the hub, registers the token if asked,
// and then runs passes. The list, the record of who set it and the active tokens are checked
// together, because a pass may change both the space and A's own store.
TEST_P(MailboxKeepOwnEntryCases, ThePassWritesWhatIsDue) {
    const KeepCase& c = GetParam();
    const auto other = entry(OTHER, 3, {"192.0.2.2:1"});
    Shape shape = c.shape;
    // The other entry goes in first, so A's entry is the last one and list.back() finds it below.
    if (c.other_first) shape.reach.push_back(other);
    shape.reach.push_back(own(5));
    start(shape);
    // A fatal failure inside start returns from start alone, so it has to be checked here before
    // the hub is used.
    if (HasFatalFailure()) return;
    if (c.registered) register_token(5);
    // Taken after start and registration, so a difference later comes from what happened since.
    const auto before = set_now();
    std::vector<relationship::Reach> others;
    if (c.other_first) others.push_back(other);
    switch (c.kept) {
        case Kept::Renewed: {
            // Whatever else of the hub keeps the entry meanwhile, the list
            // ends with a new token at A, active in its store.
            ASSERT_TRUE(own_devices::until([&] {
                // The pass is run again at every poll, so one that writes nothing yet does not
                // decide the outcome.
                keep();
                const auto list = reach();
                return list.size() == others.size() + 1 && list.back().token != tok(5);
            }));
            const auto list = reach();
            EXPECT_EQ(std::vector(list.begin(), list.end() - 1), others);
            EXPECT_EQ(list.back().host, a.link());
            EXPECT_EQ(list.back().endpoints, own(5).endpoints) << "no own grant: the addresses stay";
            // No token was registered in the renewed cases, so the store must hold exactly the one
            // now in the list; a spare token left by a repeated pass would fail here.
            EXPECT_EQ(active(), std::vector{list.back().token}) << "the fresh token was registered";
            const auto kept = set_now();
            keep();
            EXPECT_EQ(set_now(), kept) << "a current entry is not written again";
            break;
        }
        case Kept::Unchanged:
            // One pass is enough here, as there is no change to wait for; the record and the store
            // must both be as they were.
            keep();
            EXPECT_EQ(set_now(), before);
            EXPECT_EQ(active(), std::vector{tok(5)});
            break;
        case Kept::Removed:
            ASSERT_TRUE(own_devices::until([&] {
                keep();
                return reach() == others;
            }));
            // An emptied list and one that was never set may read the same through reach(), so
            // this checks that the list is still set after A's entry is taken out.
            EXPECT_TRUE(relationship::reach_is_set(
                velkarond::core::open_in(a.hub()->core()->holders, spaces.relationship)->state(), alice_->id()));
            EXPECT_TRUE(active().empty()) << "no token is made for a list without A, and one given is revoked";
            break;
    }
}

// Registration decides between renewing and leaving alone, while the Shape fields decide whether A
// may be in the list at all. The last case registers token 5 and drops both host and serving, so
// it also shows an active token being revoked.
INSTANTIATE_TEST_SUITE_P(
    Table, MailboxKeepOwnEntryCases,
    ::testing::Values(
        KeepCase{"a token never registered gets a fresh one", {}, false, false, Kept::Renewed},
        KeepCase{"an entry of another host before it stays", {}, true, false, Kept::Renewed},
        KeepCase{"an active token is kept", {}, true, true, Kept::Unchanged},
        KeepCase{"no host proofs among members not all trusted", {.restore_point = false, .trusted = false}, true,
                 false, Kept::Removed},
        KeepCase{"no host proofs, every member trusted", {.restore_point = false}, false, false, Kept::Renewed},
        KeepCase{"no longer serving nor a host: taken out and revoked", {.host = false, .serving = false}, false,
                 true, Kept::Removed}),
    CaseName());

// The lists written in turn carry tokens 2, 1 and 9, and each replaces the one before, so the pass
// finds 9 in the list. Since 9 was never registered, the choice falls on 1, the smaller of the two
// active tokens given earlier.
TEST_F(MailboxKeepOwnEntry, ARevokedTokenGivesWayToTheSmallestGivenThatIsStillActive) {
    start({.reach = {own(2)}});
    if (HasFatalFailure()) return;
    auto hub = a.hub();
    const auto space = spaces.relationship;
    ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(alice_->id(), std::vector{own(1)})}));
    ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(alice_->id(), std::vector{own(9)})}));
    register_token(2);
    register_token(1);
    ASSERT_TRUE(own_devices::until([&] {
        keep();
        return reach() == std::vector{own(1)};
    }));
    // The tokens were registered as 2 and then 1 but are compared here in ascending order.
    EXPECT_EQ(active(), (std::vector{tok(1), tok(2)})) << "nothing fresh was made";
}

TEST_F(MailboxKeepOwnEntry, ASpacePutOffIsSkippedAndAWriteClearsItsBackOff) {
    // Token 5 is left unregistered on purpose: the entry is due for renewal, so an unchanged list
    // shows that the space was skipped and not that nothing was due.
    start({.reach = {own(5)}});
    if (HasFatalFailure()) return;
    auto hub = a.hub();
    const auto space = spaces.relationship;
    mb::put_off(*hub, space);
    const auto before = set_now();
    keep();
    EXPECT_EQ(set_now(), before);
    // The skip must come before a token is made, or the store would gain one that no list names.
    EXPECT_TRUE(active().empty());
    // Its deadline behind it, the space is kept and its back-off forgotten.
    hub->mailbox->put_offs.clear(space);
    (void)hub->mailbox->put_offs.put_off(space, std::chrono::steady_clock::now() - std::chrono::hours(2));
    // The back-off was started two hours in the past, so this confirms that its deadline has
    // passed before the pass is expected to write.
    ASSERT_FALSE(mb::is_put_off(*hub, space));
    ASSERT_TRUE(own_devices::until([&] {
        keep();
        return reach().size() == 1 && reach()[0].token != tok(5);
    }));
    // A deadline that has passed still leaves a delay on record, so an empty answer shows that the
    // successful write removed the back-off itself.
    EXPECT_FALSE(hub->mailbox->put_offs.delay(space));
}

}  // namespace mailbox_keep_own_entry_test
