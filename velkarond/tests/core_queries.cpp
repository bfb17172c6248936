// The core's queries over held spaces: unwitnessed work and its keeps, the
// chain of hand-ons, the succession notes, and the own account.

#include "crypto/derive.hpp"
#include "space/account.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

using velkaron_space::entry::Succession;

// Tests what a core answers about the spaces it holds and the notes kept beside them. A test
// writes entries into spaces in memory, stores them, loads a core from the file system and asks
// it; a later write reaches a core only by ingesting it, or by storing the space and loading anew.
// The questions cover work signed by a removed device, the way from a space to its successor and
// back, and the account space, whose records decide on declined spaces, secrets and hosts.
constexpr std::uint64_t minute = 60'000;

class CoreQueries : public CoreWorld {
  protected:
    // A space of `kind` handed on from `predecessor`.
    Written successor(std::uint64_t kind, const core::Id& predecessor) {
        // Only the new space names its predecessor here; the predecessor's succeed op is a
        // separate write by the test. A test can therefore build a space that claims a predecessor
        // which hands on elsewhere. The epoch key is fresh and the state empty, so no content is
        // carried over.
        Succession s;
        s.predecessor = predecessor;
        std::array recipients{me.created.identity_key.public_key()};
        auto made = Space::create_successor(NodeKind::uint(kind), s, velkaron_space::entry::EpochKey::generate(),
                                            velkaron_space::state::State(NodeKind::uint(kind)), me.log(),
                                            me.device.signing, recipients, {SpaceOp::add_member(me.id(), 3)}, 1);
        if (!made) std::abort();
        Written w{std::move(*made), {}};
        w.entries.push_back(w.made.genesis);
        return w;
    }
    SealedEntry keep(Written& w, const velkaron_identity::log::DeviceKeys& by, const core::Id& device,
                     std::vector<core::Id> ids) {
        // The log is that of me while the signing key is taken from `by`, so the keep can come
        // from either device. `device` names the one whose entries are kept and need not exist.
        auto kept = w.made.space.write_keeps(me.log(), by.signing, {SpaceOp::keep(device, ids)});
        if (!kept) std::abort();
        w.entries.push_back(kept->sealed);
        return kept->sealed;
    }
    core::Core with(std::initializer_list<const Written*> spaces) {
        install(me);
        for (const Written* w : spaces) store(*w);
        return loaded(me);
    }

    Person me;
};

TEST_F(CoreQueries, UnwitnessedWorkOfARemovedDevice) {
    me.add_second();
    Written group = space(me, 4);
    const core::Id successor_id{7};
    // The second device writes while it still belongs to the identity. Its key is removed only
    // afterwards, since the test needs work that was signed before the removal.
    const auto later = write(group, me, {}, 5, &me.second);
    const auto ends = write(group, me, {SpaceOp::succeed(successor_id)}, std::nullopt, &me.second);
    const core::Id second_key = me.second.signing.public_key();
    (void)*me.created.log.remove_key(me.device.signing, second_key);
    Written other = space(me, 2);
    core::Core c = with({&group, &other});

    auto work = c.unwitnessed_work(second_key);
    ASSERT_TRUE(work) << work.error().message();
    // An entry without a time comes first.
    ASSERT_EQ(work->size(), 2u);
    EXPECT_EQ((*work)[0], (core::WorkItem{group.id(), entry_id(group, ends), std::nullopt}));
    EXPECT_EQ((*work)[1], (core::WorkItem{group.id(), entry_id(group, later), 5}));
    EXPECT_EQ(c.unwitnessed_by(second_key), 2u);

    struct Refusal {
        core::Id key;
        const char* text;
    };
    Person stranger;
    // Only a key that was a device and has since been removed gets an answer. The root key is no
    // device, the stranger's was never in this log, and the first device has not been removed.
    for (const Refusal& r : {Refusal{me.log().root_key(), "that is not one of your devices"},
                             Refusal{stranger.device.signing.public_key(), "that is not one of your devices"},
                             Refusal{me.device.signing.public_key(),
                                     "that device is still one of yours: its work counts as it is"}}) {
        auto refused = c.unwitnessed_work(r.key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), r.text);
    }
    core::Core none;
    EXPECT_EQ(none.unwitnessed_work(second_key).error().message(), "this device has no identity yet");
    EXPECT_EQ(none.unwitnessed_by(second_key), 0u);

    // The succeed op counts at its own entry and after it, not before.
    EXPECT_TRUE(core::Core::ends_or_begins(c.holders, group.id(), entry_id(group, ends), second_key));
    // `later` comes before `ends`, so at that entry the space was not yet handed on. The next two
    // fail because the first device signed no succeed op and the other space has none.
    EXPECT_FALSE(core::Core::ends_or_begins(c.holders, group.id(), entry_id(group, later), second_key));
    EXPECT_FALSE(core::Core::ends_or_begins(c.holders, group.id(), entry_id(group, ends), me.device.signing.public_key()));
    EXPECT_FALSE(core::Core::ends_or_begins(c.holders, other.id(), other.id(), second_key));
    // A space without succession record is never begun by the device.
    EXPECT_FALSE(core::Core::ends_or_begins(c.holders, core::Id{1}, core::Id{1}, second_key));
}

TEST_F(CoreQueries, KeptByThisIdentityAndByThisDevice) {
    me.add_second();
    Written w = space(me, 4);
    const auto first = write(w, me, {});
    const core::Id lost{5};
    const core::Id first_id = entry_id(w, first);
    const core::Id successor_id{8};
    const auto hand_on = write(w, me, {SpaceOp::succeed(successor_id)}, 3, &me.second);
    // The keep for `lost` is signed by the second device, the one for the hand-on by the first,
    // which the core runs as. That split tells kept_by_me, satisfied by a keep from either device,
    // from kept_by_me_now, which wants this device's own.
    keep(w, me.second, lost, {first_id});
    keep(w, me.device, me.second.signing.public_key(), {entry_id(w, hand_on)});
    keep(w, me.device, me.second.signing.public_key(), {entry_id(w, hand_on)});
    core::Core c = with({&w});
    EXPECT_TRUE(c.kept_by_me(w.id(), lost, first_id));
    EXPECT_FALSE(c.kept_by_me_now(w.id(), lost, first_id));
    EXPECT_FALSE(c.kept_by_me(w.id(), lost, w.id()));
    EXPECT_FALSE(c.kept_by_me(core::Id{3}, lost, first_id));
    // A hand-on kept twice by this device is listed once.
    const std::array<core::Id, 1> keys{me.second.signing.public_key()};
    EXPECT_EQ(c.kept_after_recovery(keys), (std::vector<std::pair<core::Id, core::Id>>{{w.id(), successor_id}}));
    EXPECT_TRUE(c.kept_after_recovery(std::array<core::Id, 1>{me.device.signing.public_key()}).empty());
}

TEST_F(CoreQueries, TipsAndForeignEntries) {
    Written w = space(me, 2);
    const auto a = write(w, me, {});
    const auto b = write(w, me, {});
    // Written on the genesis alone, so it stands beside a and b. Of a and b only b is a tip,
    // because it follows a; b and `beside` do not follow each other and both stay.
    auto beside = w.made.space.write_on(me.log(), me.device.signing, std::array<core::Id, 1>{w.id()}, {}, 4);
    ASSERT_TRUE(beside);
    const core::Id ia = entry_id(w, a), ib = entry_id(w, b);
    EXPECT_EQ(core::tips(w.made.space, std::array<core::Id, 2>{ia, ib}), std::vector<core::Id>{ib});
    EXPECT_EQ(core::tips(w.made.space, std::array<core::Id, 2>{ib, beside->id}), (std::vector<core::Id>{ib, beside->id}));

    std::vector<SealedEntry> foreign;
    core::IdSet seen;
    // `seen` is carried from call to call and stops the same genesis from being added twice. The
    // later entry b adds nothing either, so one entry remains after three calls.
    core::keep_foreign_in(foreign, seen, w.made.genesis);
    core::keep_foreign_in(foreign, seen, w.made.genesis);
    core::keep_foreign_in(foreign, seen, b);
    EXPECT_EQ(foreign.size(), 1u);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CoreQueries, CurrentAndChain) {
    Written a = space(me, 2);
    Written b = successor(2, a.id());
    Written c_ = successor(2, b.id());
    // A succeed op needs the id of the successor, so the successors are made first and the
    // hand-ons written afterwards.
    write(a, me, {SpaceOp::succeed(b.id())});
    write(b, me, {SpaceOp::succeed(c_.id())});
    // d names a as its predecessor, but a hands on to b.
    Written d = successor(2, a.id());
    // e and f name each other.
    Written e = space(me, 2);
    Written f = space(me, 2);
    write(e, me, {SpaceOp::succeed(f.id())});
    write(f, me, {SpaceOp::succeed(e.id())});
    core::Core c = with({&a, &b, &c_, &d, &e, &f});
    EXPECT_EQ(c.current(a.id()), c_.id());
    EXPECT_EQ(c.current(b.id()), c_.id());
    // d claims a, but a's own succeed op decides: from d the way goes back to a and on through b
    // to c_.
    EXPECT_EQ(c.current(d.id()), c_.id());
    EXPECT_TRUE(c.is_superseded(a.id()));
    EXPECT_FALSE(c.is_superseded(c_.id()));
    const core::Id absent{4};
    EXPECT_EQ(c.current(absent), absent);
    // Neither of the two is last, so the walk has to stop by itself; either one is accepted as the
    // answer.
    EXPECT_TRUE(c.current(e.id()) == e.id() || c.current(e.id()) == f.id());
    // The chain starts with the space asked for and goes back to older ones. An id that is not
    // held still gives a chain of one.
    EXPECT_EQ(c.chain(c_.id()), (std::vector<core::Id>{c_.id(), b.id(), a.id()}));
    EXPECT_EQ(c.chain(absent), std::vector<core::Id>{absent});
    EXPECT_EQ(c.log_of(me.id()), &c.identity->log);
    EXPECT_EQ(c.log_of(absent), nullptr);
    ASSERT_TRUE(c.changes_of(b.id()));
    EXPECT_TRUE(c.changes_of(b.id())->dropped.empty());
    EXPECT_FALSE(c.changes_of(a.id()));

    // An ended space whose successor is here says nothing, but lists what did not stand.
    c.holders.at(a.id()).notes.did_not_stand = {hex(d.id()), "not an id"};
    c.holders.at(a.id()).notes.verdict = "why";
    EXPECT_EQ(c.succession_news(a.id()), (core::SuccessionNews{std::nullopt, {d.id()}}));
    c.forget_space(b.id());
    EXPECT_EQ(c.succession_news(a.id()).message, "why");
    c.holders.at(a.id()).notes.verdict.reset();
    EXPECT_EQ(c.succession_news(a.id()).message, "it has ended; what is in its place has not come here yet");
    EXPECT_EQ(c.succession_news(absent), core::SuccessionNews{});
}

TEST_F(CoreQueries, ChainGoesOnThroughTheAccountsRecords) {
    namespace acc = velkaron_space::account;
    const core::Id first{1}, second{2}, third{3};
    Written account = space(me, 1);
    write(account, me, {acc::create_space(third, "t"), acc::create_space(second, "s"), acc::create_space(first, "f")});
    // The ops are computed from the account's current state, so each write must be done before the
    // next is prepared. None of the three spaces is held: the chain is read from the records
    // alone.
    write(account, me, acc::successor_ops(account.made.space.state(), second, third, "t"));
    write(account, me, acc::successor_ops(account.made.space.state(), first, second, "s"));
    // A record that names a space already in the chain ends it.
    write(account, me, acc::successor_ops(account.made.space.state(), third, first, "f"));
    core::Core c = with({&account});
    EXPECT_EQ(c.chain(third), (std::vector<core::Id>{third, second, first}));
    // From first the closing record leads to third, then to second, whose predecessor first is
    // already listed, so the chain stops at three.
    EXPECT_EQ(c.chain(first), (std::vector<core::Id>{first, third, second}));
    // A successor of a space declined by hand counts as declined.
    EXPECT_FALSE(c.is_declined(third));
    // first was replaced by second and second by third, so declining first reaches third over two
    // records. The core above was loaded before this write, hence the store and the new load.
    write(account, me, {acc::create_declined(first, "no")});
    store(account);
    auto again = loaded(me);
    EXPECT_TRUE(again.is_declined(third));
}

TEST_F(CoreQueries, RelayedPairsAreNotedAtMostHourly) {
    Person ann, bob;
    Written g = space(me, 4,
                      std::vector<SpaceOp>{SpaceOp::add_member(me.id(), 3), SpaceOp::add_member(ann.id(), 1),
                                           SpaceOp::add_member(bob.id(), 1)});
    core::Core c = with({&g});
    const auto path = core::Holder::dir(paths, g.id()) / "succession.json";
    // A hundred days, in the unit of `minute`, so thirty days before this time is still above zero
    // in unsigned arithmetic.
    const std::uint64_t t0 = 100 * 24 * 60 * minute;
    c.note_relayed(g.id(), ann.id(), bob.id(), t0);
    const auto& relayed = c.holders.at(g.id()).notes.relayed;
    ASSERT_EQ(relayed.size(), 1u);
    // The smaller id comes first in the key, so ann with bob and bob with ann are the same pair.
    const std::string key = ann.id() < bob.id() ? hex(ann.id()) + " " + hex(bob.id()) : hex(bob.id()) + " " + hex(ann.id());
    EXPECT_EQ(relayed.at(key), t0);
    ASSERT_TRUE(ops.content(path));
    // At 59 minutes the noted time stays t0, at 61 minutes it is replaced, and the file read back
    // below has the new time as well.
    c.note_relayed(g.id(), bob.id(), ann.id(), t0 + 59 * minute);
    EXPECT_EQ(relayed.at(key), t0);
    c.note_relayed(g.id(), bob.id(), ann.id(), t0 + 61 * minute);
    EXPECT_EQ(relayed.at(key), t0 + 61 * minute);
    EXPECT_EQ(core::succession::read_notes(*ops.content(path)).relayed.at(key), t0 + 61 * minute);
    const auto pair = ann.id() < bob.id() ? std::pair(ann.id(), bob.id()) : std::pair(bob.id(), ann.id());
    EXPECT_EQ(c.relayed_for(g.id(), t0 + 62 * minute), (std::vector<std::pair<core::Id, core::Id>>{pair}));

    // Exactly thirty days old: not returned, and gone at the next noting.
    const std::uint64_t month = 30ull * 24 * 60 * minute;
    EXPECT_TRUE(c.relayed_for(g.id(), t0 + 61 * minute + month).empty());
    c.note_relayed(g.id(), me.id(), ann.id(), t0 + 61 * minute + month);
    EXPECT_EQ(relayed.size(), 1u);
    Person stranger;
    // A stranger to the group and ann paired with herself are not noted. Nor is the pair of me and
    // ann above: at the end a single pair stands, and it is ann and bob with the new time.
    c.note_relayed(g.id(), stranger.id(), ann.id(), t0 + 61 * minute + month);
    c.note_relayed(g.id(), ann.id(), ann.id(), t0 + 61 * minute + month);
    EXPECT_EQ(relayed.size(), 1u);
    c.note_relayed(g.id(), ann.id(), bob.id(), t0 + 62 * minute + month);
    EXPECT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed.at(key), t0 + 62 * minute + month);
}

TEST_F(CoreQueries, NotesChangeOnlyWhenTheyDiffer) {
    Written a = space(me, 4);
    Written b = successor(4, a.id());
    write(a, me, {SpaceOp::succeed(b.id())});
    core::Core c = with({&a, &b});
    // The count of file system operations tells whether a note was written. Clearing an absent
    // verdict or marking a space that is not held costs none, and neither does repeating a verdict
    // or flag already noted.
    const auto before = ops.operations();
    c.note_verdict(a.id(), std::nullopt);
    c.moved_seen(core::Id{1});
    EXPECT_EQ(ops.operations(), before);
    c.note_verdict(a.id(), "wait");
    c.moved_seen(a.id());
    const auto written = ops.operations();
    EXPECT_GT(written, before);
    c.note_verdict(a.id(), "wait");
    c.moved_seen(a.id());
    EXPECT_EQ(ops.operations(), written);
    EXPECT_EQ(core::succession::read_notes(*ops.content(core::Holder::dir(paths, a.id()) / "succession.json")).verdict,
              "wait");

    // A call noted on the predecessor is found from the successor.
    c.holders.at(a.id()).notes.last_call =
        core::succession::LastCall{std::string(32, 'a'), "0100000000000000", "group", "ended", 9};
    // The id is read from 32 hex digits and `who` from eight bytes, lowest first, so
    // 0100000000000000 gives 1. The answer names b, the space asked about, though the note lies on
    // a.
    auto call = c.last_call_typed(b.id());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->who, 1u);
    EXPECT_EQ(call->space, b.id());
    EXPECT_EQ(call->id[0], 0xaa);
    // Thirty digits are too few for the id, and `who` has one byte in place of eight. The note on
    // b goes before the good one on a, which is not used as a fallback.
    c.holders.at(b.id()).notes.last_call = core::succession::LastCall{std::string(30, 'a'), "00", "", "", 1};
    EXPECT_FALSE(c.last_call_typed(b.id()));
    EXPECT_FALSE(c.last_call_typed(core::Id{2}));
    EXPECT_FALSE(c.note_last_call(core::Id{2}, {}));
    ASSERT_TRUE(c.note_last_call(b.id(), core::succession::LastCall{"x", "y", "n", "h", 3}));
    EXPECT_EQ(c.holders.at(b.id()).notes.last_call->at, 3u);
}

TEST(CoreQueryTexts, HexIdsHashesAndShortForms) {
    core::Id aa;
    aa.fill(0xaa);
    EXPECT_EQ(core::hex32(std::string(64, 'a')), aa);
    EXPECT_EQ(core::hex32(std::string(64, 'A')), aa);
    EXPECT_TRUE(core::hex32(std::string(64, 'F')));
    // The length must be exactly 64: 62 and 66 digits are whole bytes but the wrong number, 63
    // ends in half a byte, and g is no hex digit.
    for (const std::string& refused : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string(63, 'a')}) {
        EXPECT_FALSE(core::hex32(refused)) << refused;
    }
    const std::vector<SpaceOp> ab{SpaceOp::leave(), SpaceOp::succeed(core::Id{1})};
    const std::vector<SpaceOp> ba{ab[1], ab[0]};
    EXPECT_NE(core::ops_hash(ab), core::ops_hash(ba));
    EXPECT_EQ(core::ops_hash({}), hex(velkaron_crypto::derive::hash({})));
    EXPECT_EQ(core::ops_hash(ab).size(), 64u);
    const std::array<std::uint8_t, 2> two{0xab, 0x01};
    // At most four bytes are shown: two give four digits, while the id gives eight and its fifth
    // byte, 1, is dropped.
    EXPECT_EQ(core::short_(two), "ab01");
    EXPECT_EQ(core::short_(core::Id{0xde, 0xad, 0xbe, 0xef, 1}), "deadbeef");
}

TEST_F(CoreQueries, TheAccountIsTheSmallestOwnSpaceOfItsKind) {
    Person ann;
    Written one = space(me, 1);
    Written two = space(me, 1);
    // Neither of these two can be the account, whatever their ids: one has a second member, and in
    // the other me has role 2 and not 3.
    Written shared = space(me, 1, std::vector<SpaceOp>{SpaceOp::add_member(me.id(), 3), SpaceOp::add_member(ann.id(), 1)});
    Written admin = space(me, 1, std::vector<SpaceOp>{SpaceOp::add_member(me.id(), 2)});
    core::Core c = with({&one, &two, &shared, &admin});
    EXPECT_EQ(c.account_id(), std::min(one.id(), two.id()));
    EXPECT_TRUE(c.own_alone(c.holders.at(one.id())));
    EXPECT_FALSE(c.own_alone(c.holders.at(shared.id())));
    EXPECT_FALSE(c.own_alone(c.holders.at(admin.id())));
    EXPECT_TRUE(c.contacts().empty());
    EXPECT_FALSE(c.removed());
    EXPECT_FALSE(core::Core{}.removed());
    EXPECT_EQ(c.is_own_device(me.device.hybrid.public_key().fingerprint()), std::nullopt);
    EXPECT_FALSE(c.discovery_secret());
}

// The account is whichever own space of its kind comes first, however each
// came here: loaded, taken in later, held while waiting for its genesis,
// forgotten and taken in again; and none once no holder is left.
TEST_F(CoreQueries, TheAccountIsFoundHoweverItsSpaceCameHere) {
    Written files = space(me, 2);
    Written small = space(me, 1);
    Written big = space(me, 1);
    // The ids are not known beforehand, so the swap makes sure that `small` has the lower one and
    // must win whenever both are open.
    if (big.id() < small.id()) std::swap(small, big);
    write(small, me, {velkaron_space::account::create_space(files.id(), "files")});
    core::Core c = with({&files});
    EXPECT_EQ(c.account_id(), std::nullopt);
    // Ingests the entries from `from` up to but not including `to`, so that a genesis can arrive
    // after the entry built on it. A failed ASSERT leaves only this lambda, not the test.
    const auto take = [&](const Written& w, std::size_t from, std::size_t to) {
        std::vector<Bytes> batch;
        for (std::size_t i = from; i < to; ++i) batch.push_back(w.entries[i].encode());
        ASSERT_TRUE(c.ingest_space(w.id(), batch));
    };
    take(big, 0, 1);
    EXPECT_EQ(c.account_id(), big.id());
    // Its second entry first: held, waiting for the genesis, not the account.
    take(small, 1, 2);
    ASSERT_TRUE(c.holders.contains(small.id()));
    EXPECT_FALSE(c.holders.at(small.id()).space);
    EXPECT_EQ(c.account_id(), big.id());
    take(small, 0, 1);
    EXPECT_EQ(c.account_id(), small.id());
    EXPECT_EQ(loaded(me).account_id(), small.id());
    c.forget_space(small.id());
    EXPECT_EQ(c.account_id(), big.id());
    take(small, 0, 2);
    EXPECT_EQ(c.account_id(), small.id());
    // The holders are emptied directly, without forget_space, and the answer must still follow
    // them.
    c.holders.clear();
    EXPECT_EQ(c.account_id(), std::nullopt);
}

TEST_F(CoreQueries, FilesSpaceListedInTheAccountComesFirst) {
    Written small = space(me, 2);
    Written listed = space(me, 2);
    // `small` gets the lower id, so the order of ids alone would choose it. The account's record
    // goes before that order, which decides again once the account is forgotten.
    if (listed.id() < small.id()) std::swap(small, listed);
    Written account = space(me, 1);
    write(account, me, {velkaron_space::account::create_space(listed.id(), "files")});
    core::Core c = with({&small, &listed, &account});
    EXPECT_EQ(c.files_id(), listed.id());
    EXPECT_TRUE(c.is_joined(listed.id()));
    EXPECT_FALSE(c.is_declined(listed.id()));
    c.forget_space(account.id());
    EXPECT_EQ(c.files_id(), small.id());
}

TEST_F(CoreQueries, DeclinedSpacesAndTheirSuccessors) {
    Person ann;
    // A space of ann's that adds me, declined by hand, and its successor.
    Written theirs = space(ann, 2, std::vector<SpaceOp>{SpaceOp::add_member(ann.id(), 3), SpaceOp::add_member(me.id(), 1)});
    Written account = space(me, 1);
    write(account, me, {velkaron_space::account::create_declined(theirs.id(), "no")});
    core::Core c = with({&account});
    EXPECT_EQ(c.declined_by_hand(), std::vector<core::Id>{theirs.id()});
    EXPECT_TRUE(c.is_declined(theirs.id()));
    EXPECT_EQ(c.declined(), std::vector<core::Id>{theirs.id()});
}

TEST_F(CoreQueries, DiscoverySecretIsTheFirstNodeOfItsName) {
    Written account = space(me, 1);
    const Bytes secret(32, 7);
    write(account, me, {core::create_secret("presence", Bytes(32, 1)), core::create_secret("discovery", secret)});
    core::Core c = with({&account});
    EXPECT_EQ(c.discovery_secret(), std::optional<core::Id>([&] {
        core::Id id;
        std::ranges::copy(secret, id.begin());
        return id;
    }()));
    // A second node of that name that comes first in the root's order decides, even when short.
    Written short_first = space(me, 1);
    write(short_first, me, {core::create_secret("discovery", Bytes(31, 1)), core::create_secret("discovery", secret)});
    const auto& state = short_first.made.space.state();
    const auto children = state.children(velkaron_space::state::ROOT);
    ASSERT_EQ(children.size(), 2u);
    // Which node comes first does not have to follow the order of writing, so it is read from the
    // state. With the 31 byte node first there is no secret at all: the search does not go on to
    // the good one.
    const bool short_one_first = children[0]->values(2)[0].value->as_bytes()->size() == 31;
    store(short_first);
    // Both are own spaces of kind 1 and the lower id would win, so the first must go for
    // short_first to be the account.
    c.forget_space(account.id());
    auto again = loaded(me);
    ASSERT_EQ(again.account_id(), short_first.id());
    EXPECT_EQ(again.discovery_secret().has_value(), !short_one_first);
}

}  // namespace

namespace {

using velkaron_space::grant::Endpoint;
using velkaron_space::grant::Grant;

class CoreOwnHosts : public CoreQueries {
  protected:
    // Host and hosted are both me, as for a person's own device. `signer` stays empty here;
    // own_hosts names the host by the signing key of `by`.
    Bytes grant_by(const velkaron_identity::log::DeviceKeys& by, std::vector<std::uint64_t> services) {
        Grant g{.field5 = {}, .field6 = {}, .quota = {}, .services = std::move(services),
                .endpoints = {*Endpoint::parse("10.0.0.2:7171")}, .key = by.hybrid.public_key(),
                .host_id = me.id(), .hosted_id = me.id(), .signer = {}};
        return g.sign(by.signing);
    }
};

TEST_F(CoreOwnHosts, DevicesAndHostNodes) {
    me.add_second();
    Person third;  // a device never added to the identity
    Written account = space(me, 1);
    const core::Id mine = me.device.signing.public_key();
    const core::Id second = me.second.signing.public_key();
    namespace acc = velkaron_space::account;
    write(account, me,
          {acc::create_device(mine, "laptop", true, true), acc::create_device(second, "phone", false, false),
           acc::create_device(third.device.signing.public_key(), "other", false, true)});
    const std::vector<velkaron_encoding::value::Record> endpoints{Endpoint::parse("10.0.0.1:7171")->record()};
    write(account, me, acc::own_host_ops(account.made.space.state(), mine, true, true, endpoints, false));
    // The third device gets a device record and host ops like the first, but its key is not in the
    // identity's log, and own_hosts leaves it out.
    write(account, me,
          acc::own_host_ops(account.made.space.state(), third.device.signing.public_key(), true, true, endpoints, false));
    write(account, me,
          {acc::create_host(grant_by(me.second, {3, 6, 4, 5})), acc::create_host(grant_by(me.device, {3, 4, 5}))});
    core::Core c = with({&account});

    const auto hosts = c.own_hosts();
    // The first device has both host ops and a grant and still appears once. It comes first
    // although the second device's grant was listed before its own.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].host_key, mine);
    EXPECT_EQ(hosts[0].grant.services, (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(hosts[0].grant.host_id, me.id());
    EXPECT_EQ(hosts[0].grant.endpoints.size(), 1u);
    EXPECT_EQ(hosts[0].grant.key, me.device.hybrid.public_key());
    EXPECT_EQ(hosts[1].host_key, second);
    EXPECT_EQ(hosts[1].grant.services, (std::vector<std::uint64_t>{3, 6, 4, 5}));
    // The phone serves restores but is not marked as a host: not a mailbox.
    const auto boxes = c.mailboxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].host_key, mine);
    EXPECT_EQ(c.device_names().at(second), "phone");
    EXPECT_EQ(c.is_own_device(me.second.hybrid.public_key().fingerprint()), second);
}

TEST_F(CoreOwnHosts, AHostOfTheSecondDeviceWithoutRestoresIsAMailbox) {
    me.add_second();
    Written account = space(me, 1);
    // The phone's record is the same as in the test above, with neither flag set, but its grant
    // now lacks 6. With 6 it was no mailbox; without it, it is one.
    write(account, me,
          {velkaron_space::account::create_device(me.second.signing.public_key(), "phone", false, false),
           velkaron_space::account::create_host(grant_by(me.second, {3, 4, 5}))});
    core::Core c = with({&account});
    ASSERT_EQ(c.mailboxes().size(), 1u);
    EXPECT_EQ(c.mailboxes()[0].host_key, me.second.signing.public_key());
    EXPECT_TRUE(core::Core{}.own_hosts().empty());
    EXPECT_TRUE(core::Core{}.mailboxes().empty());
    EXPECT_FALSE(core::Core{}.self_name());
}

}  // namespace
