/*
 * Drives identity logs from a signed genesis through inserts, appends and entries that belong to
 * other identities. A log takes its own entries through insert or append, while attach and
 * insert_any take those of others, which are held until they matter to this log. A guardian's act
 * is attached once both the decision it names and the guardian's genesis have arrived, and the
 * tests supply these in either order. Each step changes the log that later checks read, so the
 * statements within a test cannot be reordered freely.
 */
#include "identity/log.hpp"

#include <gtest/gtest.h>

#include "crypto/seal.hpp"
#include "identity/guardians.hpp"
#include "identity/tests/filled_bytes.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::log {
namespace {

using velkaron_identity::entry::OpBody;
using velkaron_identity::entry::Protocol;
using Kind = velkaron_identity::error::Error::Kind;
namespace guardians = velkaron_identity::guardians;

// Members are initialised in the order declared: created needs device, and root is derived from
// the phrase inside created. Moving one of them up would read a member that is not built yet.
struct Creator {
    DeviceKeys device = DeviceKeys::generate();
    Created created;
    SigningKey root;

    // The seed fixes the recovery phrase and the identity key (seed 1 uses bytes of 0x54 for the
    // latter), but the device keys are generated afresh. Entry ids therefore differ between runs
    // and no test may hard-code one. The result of create_with is dereferenced unchecked, so
    // creation has to succeed here.
    explicit Creator(std::uint8_t seed)
        : created(*IdentityLog::create_with(RecoveryPhrase::from_entropy(bytes_of(seed)), device,
                                            HybridKeyPair::from_seed(bytes_of(seed ^ 0x55)))),
          root(created.phrase.root_signing_key()) {}
    IdentityLog& log() { return created.log; }
};

TEST(IdentityLog, CreatedGenesisHasItsOpsInOrder) {
    Creator p(1);
    const IdentityEntry& g = *p.log().get(p.log().id());
    ASSERT_TRUE(g.is_genesis());
    EXPECT_EQ(g.signer(), p.root.public_key());
    EXPECT_EQ(p.log().root_key(), p.root.public_key());
    ASSERT_EQ(g.protocol(), Protocol{});
    // An ASSERT, because the fixed indexes 0 to 3 below would otherwise run past the end of a
    // shorter list.
    ASSERT_EQ(g.ops().size(), 4u);
    const HybridKeyPair recovery = p.created.phrase.recovery_key_pair();

    const auto* root = g.ops()[0].get_if<OpBody::AddKey>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->key, p.root.public_key());
    EXPECT_EQ(root->power, 3u);
    EXPECT_EQ(root->recovery, recovery.public_key());
    EXPECT_FALSE(root->link || root->proof);

    const auto* device = g.ops()[1].get_if<OpBody::AddKey>();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->key, p.device.signing.public_key());
    EXPECT_EQ(device->power, 2u);
    EXPECT_EQ(device->link, p.device.hybrid.public_key());
    ASSERT_TRUE(device->proof);
    // The proof is checked against the root key, the power and the link key together, so it holds
    // for this device key in this genesis and at power 2.
    EXPECT_TRUE(velkaron_identity::entry::check_add_key_proof(p.root.public_key(), device->key, 2,
                                                              &*device->link, *device->proof));
    EXPECT_FALSE(device->recovery);

    // Comparing records covers the whole op at once: an unguarded policy that names neither of its
    // two optional values.
    EXPECT_EQ(g.ops()[2].record(),
              IdentityOp::set_recovery_unguarded(std::nullopt, std::nullopt).record());

    const auto* key = g.ops()[3].get_if<OpBody::SetEncryptionKey>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->key, p.created.identity_key.public_key());
    ASSERT_EQ(key->wraps.size(), 1u);
    EXPECT_EQ(key->wraps[0].recipient, p.device.signing.public_key());
    // The fingerprint in a wrap is that of the key wrapped inside, not of the device that receives
    // it.
    EXPECT_EQ(key->wraps[0].fingerprint, p.created.identity_key.public_key().fingerprint());
    ASSERT_EQ(key->recovery_wraps.size(), 1u);
    EXPECT_TRUE(key->key_chain.empty());
    // The genesis's seals bind the root key, as the identity id does not exist yet.
    auto opened = open_key(recovery, key->recovery_wraps[0],
                           guardians::context("recovery wrap", p.root.public_key()));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->public_key(), p.created.identity_key.public_key());
    // Same key pair and same wrap, with only the context changed from root key to identity id. The
    // failure shows that the context really takes part in opening the seal.
    EXPECT_FALSE(open_key(recovery, key->recovery_wraps[0],
                          guardians::context("recovery wrap", p.log().id()))
                     .has_value());

    // Bytes survive a round trip and the checked genesis makes the same log.
    auto again = IdentityEntry::decode(g.encode());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->encode(), g.encode());
    auto log = IdentityLog::from_genesis(*again);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->id(), p.log().id());
}

// Each row gives the ops and signer of a genesis and the reason expected for refusing it. The row
// without a root could not meet the signer rule either, so its message also shows that root keys
// are counted first.
TEST(IdentityLog, FromGenesisRefusesInOrder) {
    const SigningKey root = SigningKey::from_seed(bytes_of(9));
    const SigningKey other = SigningKey::from_seed(bytes_of(8));
    const HybridKeyPair rec = HybridKeyPair::from_seed(bytes_of(7));
    auto root_op = [&](const SigningKey& k, bool with_recovery = true) {
        return IdentityOp::add_key(k.public_key(), Power::Root, std::nullopt, std::nullopt,
                                   with_recovery ? std::optional(rec.public_key()) : std::nullopt);
    };
    const auto policy = IdentityOp::set_recovery_unguarded(std::nullopt, std::nullopt);
    struct Case {
        std::string name;
        std::vector<IdentityOp> ops;
        // Points at root or other above, which outlive the table.
        const SigningKey* signer;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no root", {policy}, &root, "exactly one root key"},
        {"two roots", {root_op(root), root_op(other), policy}, &root, "exactly one root key"},
        {"signed by another key", {root_op(root), policy}, &other, "signed by its root key"},
        {"root without recovery key",
         {root_op(root, false), policy},
         &root,
         "the root names its recovery key"},
        {"no policy", {root_op(root)}, &root, "set_recovery"},
        {"policy names a changed one",
         {root_op(root), IdentityOp::set_recovery_unguarded(bytes_of(1), std::nullopt)},
         &root,
         "set_recovery"},
    };
    for (const Case& c : cases) {
        // The builder signs an ill-formed genesis without complaint; the refusal has to come from
        // from_genesis.
        auto g = EntryBuilder::genesis(c.ops, std::nullopt).sign(*c.signer);
        ASSERT_TRUE(g.has_value()) << c.name;
        auto log = IdentityLog::from_genesis(std::move(*g));
        ASSERT_FALSE(log.has_value()) << c.name;
        EXPECT_EQ(log.error().message(), "bad genesis entry: " + c.reason) << c.name;
    }
    auto ok = EntryBuilder::genesis({root_op(root), policy}, std::nullopt).sign(root);
    // Same ops and signer as the accepted genesis, but with an identity and a parent, so the only
    // thing wrong is that it is no genesis.
    auto non_genesis = EntryBuilder::make(ok->id(), std::vector<Id>{ok->id()})
                           .op(root_op(root))
                           .op(policy)
                           .sign(root);
    EXPECT_EQ(IdentityLog::from_genesis(*non_genesis).error().message(),
              "bad genesis entry: not a genesis entry");
    EXPECT_TRUE(IdentityLog::from_genesis(*ok).has_value());
}

TEST(IdentityLog, InsertKeepsToItsIdentity) {
    Creator p(1), q(2);
    const IdentityEntry genesis = *p.log().get(p.log().id());
    // Inserting an entry the log already has is no error; it is reported as known.
    EXPECT_TRUE(p.log().insert(genesis)->is_known());
    auto foreign = q.log().append(q.device.signing, {IdentityOp::object(bytes_of(3))});
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(p.log().insert(*foreign).error().kind(), Kind::WrongIdentity);
    EXPECT_EQ(p.log().insert(*q.log().get(q.log().id())).error().kind(), Kind::WrongIdentity);
    // The mirror image of insert: attach is for entries of other identities and refuses the log's
    // own.
    EXPECT_EQ(p.log().attach(genesis).error().kind(), Kind::WrongIdentity);
    // insert_any holds it as another identity's entry instead.
    auto held = p.log().insert_any(*foreign);
    ASSERT_TRUE(held.has_value());
    // The waiting list names the held entry itself, not the parent it lacks.
    EXPECT_EQ(*held, Inserted::waiting({foreign->id()}));
    // What insert_any held is known to attach, so both use the same store and the entry is held
    // once.
    EXPECT_TRUE(p.log().attach(*foreign)->is_known());
    EXPECT_EQ(p.log().held().size(), 1u);
    EXPECT_FALSE(p.log().is_waiting());  // held, but no act about this log
    EXPECT_EQ(p.log().all_heads(), p.log().heads());
}

TEST(IdentityLog, AppendBuildsOnAllHeadsAndClearsTheCache) {
    Creator p(1);
    auto first = p.log().state();
    EXPECT_EQ(p.log().state(), first);  // the very same shared state
    const Id g = p.log().id();
    // Both a and b name only the genesis as parent, so the log forks and has two heads until c
    // joins them.
    auto a = EntryBuilder::make(g, std::vector<Id>{g})
                 .op(IdentityOp::object(bytes_of(1)))
                 .sign(p.device.signing);
    auto b = EntryBuilder::make(g, std::vector<Id>{g})
                 .op(IdentityOp::object(bytes_of(2)))
                 .sign(p.device.signing);
    ASSERT_TRUE(p.log().insert(*b)->is_placed());
    // Placing an entry must drop the cached state, or later reads would answer from one that lacks
    // b.
    EXPECT_NE(p.log().state(), first);
    ASSERT_TRUE(p.log().insert(*a)->is_placed());
    auto c = p.log().append(p.device.signing, {IdentityOp::object(bytes_of(3))});
    ASSERT_TRUE(c.has_value());
    std::vector<Id> expected{a->id(), b->id()};
    // Parents are listed by id, not by arrival: b went in before a, and which id is smaller
    // changes from run to run.
    std::ranges::sort(expected);
    EXPECT_EQ(c->parents(), expected);
    EXPECT_EQ(p.log().heads(), std::vector<Id>{c->id()});
    EXPECT_TRUE(p.log().state()->is_valid(c->id()));
}

TEST(IdentityLog, WaitingOwnEntriesAreBoundedByBytes) {
    Creator p(1);
    const Id g = p.log().id();
    const Id missing = bytes_of(0xEE);
    // Entries of about 60 KiB waiting on a parent that never comes.
    std::vector<Id> ids;
    // The payloads alone pass the limit with limit / 60000 + 1 entries, so two more make sure that
    // some are pushed out whatever the rounding.
    const std::size_t count = waiting_byte_limit / 60000 + 3;
    for (std::size_t i = 0; i < count; ++i) {
        auto e = EntryBuilder::make(g, std::vector<Id>{missing})
                     .extra(velkaron_encoding::value::Record()
                                .with(9, std::vector<std::uint8_t>(60000, 1))
                                .with(10, i))
                     .sign(p.device.signing);
        ASSERT_TRUE(e.has_value());
        ids.push_back(e->id());
        // The newcomer is still reported as waiting when room for it is made by dropping older
        // entries.
        ASSERT_TRUE(p.log().insert(std::move(*e))->is_waiting());
    }
    EXPECT_LE(p.log().dag().waiting_bytes(), waiting_byte_limit);
    EXPECT_LT(p.log().dag().waiting().size(), count);
    EXPECT_FALSE(p.log().dag().is_waiting(ids.front()));  // the oldest went first
    EXPECT_TRUE(p.log().dag().is_waiting(ids.back()));
    EXPECT_TRUE(p.log().is_waiting());
}

// A person with one guardian; the guardian acts on a recovery of the person.
struct GuardedPair : ::testing::Test {
    Creator person{10};
    Creator guardian{20};
    HybridKeyPair guardian_key = HybridKeyPair::from_seed(bytes_of(0x21));
    Id policy_id{};
    // Must stay the last member: make_decision reads both logs and guardian_key and writes
    // policy_id, whose own initialiser would wipe the id if it ran afterwards.
    IdentityEntry decision = make_decision();

    // Puts the guardian policy into the person's log, then builds the recovery on the heads that
    // follow it. The recovery entry is only returned, not inserted, so each test chooses when the
    // decision arrives.
    IdentityEntry make_decision() {
        const guardians::Guardian g{guardian.log().id(), guardian_key.public_key()};
        auto policy = guardians::set_guardians(person.log(), person.root, std::span(&g, 1), 1, 0,
                                               true, &person.created.identity_key);
        EXPECT_TRUE(policy.has_value()) << policy.error().message();
        policy_id = policy->id();
        const SigningKey new_root = SigningKey::from_seed(bytes_of(0x99));
        return *guardians::recover_entry(person.log(), person.log().heads(), new_root, {},
                                         guardian.device.hybrid.public_key(), policy_id,
                                         std::nullopt);
    }

    // The guardian's key finds its record in the person's policy, and the salt in that record goes
    // into the endorsement. Only the policy has to be in the person's log, so this also works
    // before the decision is inserted.
    IdentityEntry endorse_in_guardian_log() {
        auto p = guardians::policy(person.log(), policy_id);
        auto record = guardians::guardian_record(person.log(), *p, guardian.log().id(),
                                                 std::span(&guardian_key, 1));
        EXPECT_TRUE(record.has_value());
        return *guardian.log().append(guardian.device.signing,
                                      {IdentityOp::endorse(decision.id(), 1, record->salt)});
    }
};

TEST_F(GuardedPair, ActArrivingBeforeItsGenesisIsAttachedWithIt) {
    ASSERT_TRUE(person.log().insert(decision)->is_placed());
    const IdentityEntry act = endorse_in_guardian_log();
    EXPECT_TRUE(person.log().is_act_here(guardian.log().id(), act));
    // The decision is here already; what the act still waits for is the guardian's genesis.
    EXPECT_EQ(*person.log().attach(act), Inserted::waiting({act.id()}));
    EXPECT_TRUE(person.log().is_waiting());
    const IdentityEntry genesis = *guardian.log().get(guardian.log().id());
    auto placed = person.log().attach(genesis);
    ASSERT_TRUE(placed.has_value());
    // One call places both, parent before child, and the act leaves the held entries.
    EXPECT_EQ(*placed, Inserted::placed({genesis.id(), act.id()}));
    EXPECT_TRUE(person.log().has_attached(act.id()));
    EXPECT_TRUE(person.log().held().empty());
    EXPECT_FALSE(person.log().is_waiting());
    EXPECT_TRUE(person.log().attach(act)->is_known());
    // Taking the attached entries empties the list, so a second call returns nothing, yet the act
    // stays attached and counts in all_heads.
    const auto taken = person.log().take_attached();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].id(), act.id());
    EXPECT_TRUE(person.log().take_attached().empty());
    // The log's own heads come first, then those attached. The guardian's genesis is missing from
    // the list because the act builds on it.
    std::vector<Id> all = person.log().heads();
    all.push_back(act.id());
    EXPECT_EQ(person.log().all_heads(), all);
}

TEST_F(GuardedPair, PlacingTheDecisionAttachesHeldActs) {
    const IdentityEntry act = endorse_in_guardian_log();
    // An unrelated entry of the guardian stays held.
    auto unrelated =
        guardian.log().append(guardian.device.signing, {IdentityOp::object(bytes_of(4))});
    person.log().attach(*guardian.log().get(guardian.log().id()));
    // Append builds on the current heads, so the guardian's chain is genesis, act, unrelated. The
    // last one descends from the act and is no part of its past, which is why it is left behind.
    person.log().attach(*unrelated);
    EXPECT_TRUE(person.log().attach(act)->is_waiting());
    EXPECT_FALSE(person.log().is_act_here(guardian.log().id(), act));  // decision not here
    // Inserting an entry of the log's own is enough to attach the acts held for it; nobody has to
    // send them again.
    ASSERT_TRUE(person.log().insert(decision)->is_placed());
    EXPECT_TRUE(person.log().has_attached(act.id()));
    EXPECT_FALSE(person.log().has_attached(unrelated->id()));
    ASSERT_EQ(person.log().held().size(), 1u);
    EXPECT_EQ(person.log().held().front().id(), unrelated->id());
    // The endorse's causal past comes with it, the unrelated entry does not.
    EXPECT_TRUE(person.log().has_attached(guardian.log().id()));
}

TEST_F(GuardedPair, HeldEntriesAreBoundedOldestFirst) {
    std::vector<Id> ids;
    // One more than the limit. The byte wraps, so i = 256 carries the same object as i = 0, but
    // each entry builds on the one before and so gets an id of its own.
    for (int i = 0; i < 513; ++i) {
        auto e = guardian.log().append(
            guardian.device.signing, {IdentityOp::object(bytes_of(static_cast<std::uint8_t>(i)))});
        ids.push_back(e->id());
        person.log().attach(*e);
    }
    EXPECT_EQ(person.log().held().size(), held_limit);
    EXPECT_EQ(person.log().held().front().id(), ids[1]);
    // The one pushed out is forgotten: sending it again holds it anew.
    EXPECT_TRUE(person.log().attach(*guardian.log().get(ids[0]))->is_waiting());
    // Holding ids[0] again pushes out the next oldest, ids[1], so ids[5] is still held.
    EXPECT_TRUE(person.log().attach(*guardian.log().get(ids[5]))->is_known());
}

}  // namespace
}  // namespace velkaron_identity::log
