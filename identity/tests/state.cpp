// The evaluated identity state of real logs: creation, key changes, recovery by
// guardians, independence from arrival order, and keys that other entries try to name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "identity/log_state.hpp"
#include "identity/tests/filled_bytes.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::log {
namespace {

using velkaron_identity::entry::OpBody;
namespace guardians = velkaron_identity::guardians;

// This calls evaluate_with directly with an empty second argument instead of log.state(), whose
// result is shared between callers, so each check gets a state of its own to keep or overwrite.
IdentityState evaluated(const IdentityLog& log) {
    return evaluate_with(log, {});
}

// Every field, so two states can be compared whole.
void expect_same(const IdentityState& a, const IdentityState& b) {
    // EXPECT_ rather than ASSERT_, so one run reports each field that differs. A field added to
    // IdentityState needs a line here too, or the order-independence tests will not notice when it
    // varies.
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.in_effect, b.in_effect);
    EXPECT_EQ(a.effective_at, b.effective_at);
    EXPECT_EQ(a.removed, b.removed);
    EXPECT_EQ(a.removed_at, b.removed_at);
    EXPECT_EQ(a.keys, b.keys);
    EXPECT_EQ(a.roots, b.roots);
    EXPECT_EQ(a.encryption_key, b.encryption_key);
    EXPECT_EQ(a.current_policy, b.current_policy);
    EXPECT_EQ(a.frozen, b.frozen);
    EXPECT_EQ(a.contested, b.contested);
    EXPECT_EQ(a.newer_protocol, b.newer_protocol);
}

// The log rebuilt from its genesis with the other entries inserted in a shuffled order.
IdentityLog shuffled(const IdentityLog& log, unsigned seed) {
    // The genesis is left out because from_genesis below already puts it into the copy.
    std::vector<IdentityEntry> rest;
    for (const IdentityEntry& e : log.entries())
        if (!e.is_genesis()) rest.push_back(e);
    // A fixed seed makes the order repeatable with one standard library. The standard does not fix
    // the algorithm of shuffle, so another library may give another order for the same seed.
    std::mt19937 rng(seed);
    std::ranges::shuffle(rest, rng);
    // An identity's id is the id of its genesis entry, so looking up the log's own id yields the
    // entry to start from.
    IdentityLog copy = *IdentityLog::from_genesis(*log.get(log.id()));
    // The shuffle ignores parentage, so a child can arrive before its parents and the result of a
    // single insert says little. The callers' comparison of the final states is the real check.
    for (const IdentityEntry& e : rest) (void)copy.insert(e);
    // Attached entries go in last and in their stored order; only the log's own entries are
    // shuffled.
    for (const auto& [identity, attached] : log.attached())
        for (const IdentityEntry& e : attached.entries()) (void)copy.attach(e);
    return copy;
}

// An entry on the given parents, signed by the key; inserted into the log.
IdentityEntry put(IdentityLog& log, std::span<const Id> parents, const SigningKey& key,
                  std::vector<IdentityOp> ops) {
    // The parents are the caller's choice: naming something other than the current heads creates a
    // concurrent branch. Insertion succeeding does not mean the entry counts, since tests below
    // insert entries whose signer lacks the power for them, and only evaluation finds those
    // invalid.
    EntryBuilder b = EntryBuilder::make(log.id(), parents);
    for (IdentityOp& op : ops) b.add_op(std::move(op));
    auto e = std::move(b).sign(key);
    // The ASSERT_ macros need a function returning void, and this one returns an entry, so the
    // checks are EXPECT_.
    EXPECT_TRUE(e.has_value());
    EXPECT_TRUE(log.insert(*e).has_value());
    return *e;
}

// Member order matters: admin is handed to create_with while created is being built, and root is
// derived from the phrase inside created. Moving a member up would read one that is not yet
// initialised.
struct Person {
    DeviceKeys admin = DeviceKeys::generate();
    Created created;
    SigningKey root;

    // The seed is used twice, the second time with bits flipped, so the phrase and the identity
    // key start from different bytes: seed 1 gives bytes_of(1) and bytes_of(0x54). Tests with
    // several people must give each one its own seed.
    explicit Person(std::uint8_t seed)
        : created(*IdentityLog::create_with(RecoveryPhrase::from_entropy(bytes_of(seed)), admin,
                                            HybridKeyPair::from_seed(bytes_of(seed ^ 0x55)))),
          root(created.phrase.root_signing_key()) {}
    IdentityLog& log() { return created.log; }
};

// Fixes the power scale the other tests rely on: 3 for a root, 2 for an admin, 1 for a device and
// 0 for a key the state does not know. Roots live in their own map, so the admin is the only entry
// in keys.
TEST(State, CreatedIdentity) {
    Person p(1);
    const IdentityState s = evaluated(p.log());
    const Id genesis = p.log().id();
    const Key root = p.root.public_key(), admin = p.admin.signing.public_key();
    EXPECT_EQ(s.identity, genesis);
    EXPECT_TRUE(s.is_valid(genesis));
    ASSERT_EQ(s.roots.size(), 1u);
    const KeyInfo& r = s.roots.at(root);
    EXPECT_EQ(r.power, 3);
    EXPECT_EQ(r.entry, genesis);
    // A root carries a recovery key and no link key here; the admin key below is the reverse.
    EXPECT_FALSE(r.link.has_value());
    EXPECT_EQ(r.recovery, p.created.phrase.recovery_key_pair().public_key());
    ASSERT_EQ(s.keys.size(), 1u);
    const KeyInfo& a = s.keys.at(admin);
    EXPECT_EQ(a.power, 2);
    EXPECT_EQ(a.entry, genesis);
    EXPECT_EQ(a.link, p.admin.hybrid.public_key());
    EXPECT_FALSE(a.recovery.has_value());
    ASSERT_TRUE(s.encryption_key.has_value());
    EXPECT_EQ(s.encryption_key->key, p.created.identity_key.public_key());
    EXPECT_EQ(s.encryption_key->entry, genesis);
    // Until guardians are set, the genesis itself stands as the current policy. The Recovery tests
    // see it replaced by the id of the entry that sets them.
    EXPECT_EQ(s.current_policy, std::vector<Id>{genesis});
    EXPECT_FALSE(s.frozen || s.contested || s.newer_protocol.has_value());
    EXPECT_EQ(s.power(root), 3);
    EXPECT_EQ(s.power(bytes_of(9)), 0);
    // power() answers for roots and other keys alike, but is_effective_at does not follow it: the
    // root has power 3 and still gives false at the very entry that named it.
    EXPECT_FALSE(s.is_effective_at(root, genesis));
    EXPECT_TRUE(s.is_effective_at(admin, genesis));
    EXPECT_TRUE(s.removed.empty());
}

TEST(State, CachedUntilTheLogChanges) {
    Person p(12);
    const auto first = p.log().state();
    // Compares addresses, not contents: two calls with no change between them must hand out the
    // same object.
    EXPECT_EQ(first.get(), p.log().state().get());
    expect_same(*first, p.log().evaluate());
    DeviceKeys phone = DeviceKeys::generate();
    ASSERT_TRUE(p.log().add_key(p.admin.signing, phone.request(p.log().id(), Power::Device)));
    const auto second = p.log().state();
    // Since first is still held, its memory cannot be reused, so a different address really means
    // a newly built state.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->power(phone.signing.public_key()), 0);  // a holder keeps its state
    EXPECT_EQ(second->power(phone.signing.public_key()), 1);
    // Concurrent callers share one result.
    IdentityLog copy = p.log();
    // The slots exist before any thread starts and the vector never grows afterwards, so each
    // thread can write through its own reference without a lock. The joins must come before the
    // slots are read.
    std::vector<std::shared_ptr<const IdentityState>> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&copy, &s] { s = copy.state(); });
    for (std::thread& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
}

TEST(State, AddRemoveAndLostKeyRemoval) {
    Person p(2);
    IdentityLog& log = p.log();
    DeviceKeys phone = DeviceKeys::generate(), laptop = DeviceKeys::generate();
    auto added = log.add_key(p.admin.signing, phone.request(log.id(), Power::Device));
    ASSERT_TRUE(added.has_value()) << added.error().message();
    auto added2 = log.add_key(p.admin.signing, laptop.request(log.id(), Power::Device));
    ASSERT_TRUE(added2.has_value());
    IdentityState s = evaluated(log);
    EXPECT_EQ(s.power(phone.signing.public_key()), 1);
    EXPECT_EQ(s.keys.at(phone.signing.public_key()).entry, added->id());
    EXPECT_EQ(s.keys.at(phone.signing.public_key()).link, phone.hybrid.public_key());
    // The second argument is the entry at which the question is asked. The laptop's add was
    // written after the phone's, so the phone already counts there.
    EXPECT_TRUE(s.is_effective_at(phone.signing.public_key(), added2->id()));

    auto removal = log.remove_key(p.admin.signing, phone.signing.public_key());
    ASSERT_TRUE(removal.has_value()) << removal.error().message();
    s = evaluated(log);
    EXPECT_EQ(s.power(phone.signing.public_key()), 0);
    EXPECT_TRUE(s.is_removed(phone.signing.public_key()));
    // Removal is relative to a place in the log: true at the removing entry, false at added2,
    // which came earlier, although the final state gives the phone no power at all.
    EXPECT_TRUE(s.is_removed_at(phone.signing.public_key(), removal->id()));
    EXPECT_FALSE(s.is_removed_at(phone.signing.public_key(), added2->id()));
    EXPECT_TRUE(s.is_valid(removal->id()));

    // The lost laptop keeps writing; its removal goes beside those entries, which then
    // count for nothing.
    const Id before = log.heads().front();
    const IdentityEntry trailing = put(log, std::span(&before, 1), laptop.signing,
                                       {IdentityOp::endorse(bytes_of(3), 1, bytes_of(4))});
    // Checked before the removal too, so that the later false can come only from the removal and
    // not from an entry that was never acceptable.
    EXPECT_TRUE(evaluated(log).is_valid(trailing.id()));
    auto lost = log.remove_lost_key(p.admin.signing, laptop.signing.public_key());
    ASSERT_TRUE(lost.has_value()) << lost.error().message();
    s = evaluated(log);
    EXPECT_FALSE(s.is_valid(trailing.id()));
    EXPECT_TRUE(s.is_valid(lost->id()));
    EXPECT_EQ(s.power(laptop.signing.public_key()), 0);
    // Phone and laptop are both gone, which leaves the admin key; the root is counted in roots.
    EXPECT_EQ(s.keys.size(), 1u);
}

TEST(State, EncryptionKeyChanges) {
    Person p(3);
    IdentityLog& log = p.log();
    DeviceKeys phone = DeviceKeys::generate();
    ASSERT_TRUE(log.add_key(p.admin.signing, phone.request(log.id(), Power::Device),
                            &p.created.identity_key));
    const HybridKeyPair next = HybridKeyPair::from_seed(bytes_of(0x61));
    // Without the current key there is no chain to the old one.
    EXPECT_FALSE(log.set_encryption_key(p.admin.signing, next).has_value());
    // The same next key was just refused, so the current identity key passed here is the only
    // difference between the two calls.
    auto changed = log.set_encryption_key(p.admin.signing, next, &p.created.identity_key);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    const IdentityState s = evaluated(log);
    ASSERT_TRUE(s.encryption_key.has_value());
    EXPECT_EQ(s.encryption_key->key, next.public_key());
    EXPECT_EQ(s.encryption_key->entry, changed->id());
    // A device may not set the key: its entry is not valid and changes nothing.
    const Id head = changed->id();
    const IdentityEntry bad =
        put(log, std::span(&head, 1), phone.signing,
            {IdentityOp::set_encryption_key(HybridKeyPair::from_seed(bytes_of(0x62)), {}, {}, {})});
    const IdentityState after = evaluated(log);
    EXPECT_FALSE(after.is_valid(bad.id()));
    // The comparison covers the recorded entry as well as the key, so a refused change may not
    // even move the note of who set it.
    EXPECT_EQ(after.encryption_key, s.encryption_key);
}

// A person guarded by three people at threshold two, and a recovery by a new device.
struct Recovery : ::testing::Test {
    // Seeds are kept apart: 20 for the guarded person and 30 to 32 for the guards, so no two of
    // them share a phrase.
    Person person{20};
    std::vector<std::unique_ptr<Person>> guards;
    SigningKey new_root = SigningKey::from_seed(bytes_of(0x70));
    HybridKeyPair new_link = HybridKeyPair::from_seed(bytes_of(0x71));
    Id policy_id{};
    // The qualification is needed because the fixture itself is also called Recovery.
    guardians::Recovery recovery;
    // Index i ties guardian_key[i] to guards[i]. SetUp registers them as a pair and confirm opens
    // the record with the same pair, so the two lists must stay in step.
    HybridKeyPair guardian_key[3] = {HybridKeyPair::from_seed(bytes_of(0x80)),
                                     HybridKeyPair::from_seed(bytes_of(0x81)),
                                     HybridKeyPair::from_seed(bytes_of(0x82))};

    // Leaves each test with the policy set and the recovery entry in the log but no confirmation
    // given, so the recovery is not yet in effect. The policy must come first, because the
    // recovery entry names its id.
    void SetUp() override {
        std::vector<guardians::Guardian> gs;
        for (std::uint8_t i = 0; i < 3; ++i) {
            guards.push_back(std::make_unique<Person>(static_cast<std::uint8_t>(30 + i)));
            gs.push_back({guards.back()->log().id(), guardian_key[i].public_key()});
        }
        auto policy = guardians::set_guardians(person.log(), person.root, gs, 2, 0, true,
                                               &person.created.identity_key);
        ASSERT_TRUE(policy.has_value()) << policy.error().message();
        policy_id = policy->id();
        auto decision =
            guardians::recover_entry(person.log(), guardians::recovery_parents(person.log()),
                                     new_root, {}, new_link.public_key(), policy_id, std::nullopt);
        ASSERT_TRUE(decision.has_value());
        // Asks for is_placed and not just for success: the parents were taken from this same log,
        // so the entry has nothing to wait for.
        ASSERT_TRUE(person.log().insert(*decision)->is_placed());
        recovery = *guardians::recovery_of(*decision);
    }

    // One guardian's whole part: find its record in the policy with its guardian key, seal its
    // share anew for this recovery, write the confirmation into its own log, then attach that log
    // to the person's. A failed ASSERT_ leaves only this helper; the calling test goes on.
    void confirm(std::size_t i) {
        auto p = guardians::policy(person.log(), policy_id);
        auto record = guardians::guardian_record(person.log(), *p, guards[i]->log().id(),
                                                 std::span(&guardian_key[i], 1));
        ASSERT_TRUE(record.has_value());
        auto sealed = guardians::seal_share(person.log(), recovery, *record->share);
        ASSERT_TRUE(sealed.has_value());
        auto act = guards[i]->log().append(
            guards[i]->admin.signing,
            {IdentityOp::confirm(recovery.entry, record->position, record->salt, *sealed)});
        ASSERT_TRUE(act.has_value());
        // The guard's whole log is attached, genesis included, because that is where the admin key
        // that signed the confirmation is named.
        for (const IdentityEntry& e : guards[i]->log().entries()) (void)person.log().attach(e);
    }
};

TEST_F(Recovery, TwoOfThreeGuardiansReplaceTheRoot) {
    const Key old_root = person.root.public_key(), admin = person.admin.signing.public_key();
    EXPECT_EQ(person.log().state()->current_policy, std::vector<Id>{policy_id});
    confirm(0);
    IdentityState s = evaluated(person.log());
    // One confirmation of the two required changes nothing: the old root keeps power 3.
    EXPECT_FALSE(s.in_effect.contains(recovery.entry));
    EXPECT_EQ(s.power(old_root), 3);

    confirm(1);
    s = evaluated(person.log());
    EXPECT_TRUE(s.in_effect.contains(recovery.entry));
    EXPECT_EQ(s.power(old_root), 0);
    // The recovery was written with an empty list of keys to keep, so the admin key falls along
    // with the old root. KeptKeyRecordsTheSmallestAddingEntry shows a listed key surviving.
    EXPECT_EQ(s.power(admin), 0);
    EXPECT_TRUE(s.is_removed(admin));
    ASSERT_EQ(s.roots.size(), 1u);
    // The new root is recorded under the recovery entry, not under the confirmation that brought
    // it into effect.
    EXPECT_EQ(s.roots.at(new_root.public_key()).entry, recovery.entry);
    EXPECT_FALSE(s.frozen || s.contested);

    // The third confirmation changes nothing, and neither does the arrival order.
    confirm(2);
    const IdentityState all = evaluated(person.log());
    expect_same(s, all);
    for (unsigned seed = 0; seed < 3; ++seed)
        expect_same(all, evaluated(shuffled(person.log(), seed)));
    // The guardians' logs, reached only as attached logs, get no state of their own.
    ASSERT_EQ(person.log().attached().size(), 3u);
    const IdentityLog* one[] = {&person.log()};
    const std::vector<IdentityState> together = evaluate_together(one);
    ASSERT_EQ(together.size(), 1u);
    expect_same(together[0], all);
}

TEST(State, ShuffledInsertionGivesOneState) {
    Person p(4);
    IdentityLog& log = p.log();
    std::vector<DeviceKeys> devices;
    for (std::size_t i = 0; i < 4; ++i) {
        devices.push_back(DeviceKeys::generate());
        // Two admins writing side by side make a graph with concurrent branches.
        ASSERT_TRUE(log.add_key(p.admin.signing, devices[i].request(log.id(), Power::Device)));
    }
    // Both removals take this one head as parent, so neither has the other in its history.
    const Id fork = log.heads().front();
    put(log, std::span(&fork, 1), p.admin.signing,
        {IdentityOp::remove_key(devices[0].signing.public_key())});
    put(log, std::span(&fork, 1), p.admin.signing,
        {IdentityOp::remove_key(devices[1].signing.public_key())});
    ASSERT_TRUE(log.set_encryption_key(p.admin.signing, HybridKeyPair::from_seed(bytes_of(7)),
                                       &p.created.identity_key));
    const IdentityState s = evaluated(log);
    // Four devices and the admin make five keys, and both concurrent removals count, which leaves
    // three.
    EXPECT_EQ(s.keys.size(), 3u);
    for (unsigned seed = 0; seed < 5; ++seed) expect_same(s, evaluated(shuffled(log, seed)));
}

// An entry concurrent with `after`, placed before it: its id is ground smaller.
IdentityEntry ground_before(IdentityLog& log, const Id& parent, const Id& after,
                            const SigningKey& key, const std::function<IdentityOp()>& op) {
    // A wide counter: 256 tries miss a small target id often enough to hang a run.
    for (std::uint64_t n = 0;; ++n) {
        // The counter fills the front of the nonce and the rest stays zero, so each round signs a
        // different entry and gets another id while the operation under test stays the same.
        Bytes32 nonce{};
        std::memcpy(nonce.data(), &n, sizeof n);
        EntryBuilder b = EntryBuilder::make(log.id(), std::span(&parent, 1));
        b.add_op(op());
        b.add_op(IdentityOp::object(nonce));
        auto e = std::move(b).sign(key);
        // With evenly spread ids, an `after` starting with byte 0x02 is beaten about once in 100
        // tries. Only the winner is inserted, so failed tries leave nothing in the log.
        if (e && e->id() < after) {
            EXPECT_TRUE(log.insert(*e).has_value());
            return *e;
        }
    }
}

TEST(StateFaults, OtherEntriesCannotPlantLinkOrRecoveryKeys) {
    Person p(5);
    IdentityLog& log = p.log();
    DeviceKeys phone = DeviceKeys::generate();
    const SigningKey intruder = SigningKey::generate();
    const HybridKeyPair evil = HybridKeyPair::generate();
    auto added = log.add_key(p.admin.signing, phone.request(log.id(), Power::Device));
    ASSERT_TRUE(added.has_value());
    // An unsound add of the phone at admin power with the intruder's link key, sorted
    // first, must not lend the phone its power or its link key.
    const IdentityEntry planted = ground_before(log, log.id(), added->id(), intruder, [&] {
        return IdentityOp::add_key(phone.signing.public_key(), Power::Admin, evil.public_key(),
                                   std::nullopt, std::nullopt);
    });
    // Guards the test's own premise: if the planted entry were sorted later, the checks below
    // would pass without showing anything.
    ASSERT_LT(*log.dag().position(planted.id()), *log.dag().position(added->id()));
    // Likewise a root replacement, with the new root named earlier with another
    // recovery key.
    const SigningKey next_root = SigningKey::from_seed(bytes_of(0x33));
    const HybridKeyPair next_recovery = HybridKeyPair::from_seed(bytes_of(0x34));
    const Id head = log.heads().back();
    // The replacement builds on all current heads, while planted_root below hangs on just one of
    // them, so the two are concurrent and their ids can decide the order.
    EntryBuilder b = EntryBuilder::make(log.id(), log.heads());
    b.add_op(IdentityOp::add_key(
        next_root.public_key(), Power::Root, std::nullopt,
        velkaron_identity::entry::add_key_proof(next_root, log.id(), Power::Root, nullptr),
        next_recovery.public_key()));
    b.add_op(IdentityOp::remove_key(p.root.public_key()));
    // Signed now but inserted only after planted_root, because the grinding needs its id as the
    // target. The planted entry is thus first both in arrival and in position.
    auto replacement = std::move(b).sign(p.root);
    ASSERT_TRUE(replacement.has_value());
    const IdentityEntry planted_root = ground_before(log, head, replacement->id(), intruder, [&] {
        return IdentityOp::add_key(next_root.public_key(), Power::Root, std::nullopt, std::nullopt,
                                   evil.public_key());
    });
    ASSERT_TRUE(log.insert(*replacement).has_value());
    ASSERT_LT(*log.dag().position(planted_root.id()), *log.dag().position(replacement->id()));

    const IdentityState s = evaluated(log);
    ASSERT_TRUE(s.keys.contains(phone.signing.public_key()));
    const KeyInfo& info = s.keys.at(phone.signing.public_key());
    EXPECT_EQ(info.power, 1);
    EXPECT_EQ(info.link, phone.hybrid.public_key());
    EXPECT_EQ(info.entry, added->id());
    ASSERT_TRUE(s.roots.contains(next_root.public_key()));
    EXPECT_EQ(s.roots.at(next_root.public_key()).recovery, next_recovery.public_key());
    EXPECT_EQ(s.roots.at(next_root.public_key()).entry, replacement->id());
    // The replacement adds the new root and removes the old one in a single entry, so exactly one
    // root remains.
    EXPECT_EQ(s.roots.size(), 1u);

    // A new identity key is therefore sealed to the phone's own link key only.
    auto changed = log.set_encryption_key(p.admin.signing, HybridKeyPair::from_seed(bytes_of(1)),
                                          &p.created.identity_key);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    const auto* sek = changed->ops()[0].get_if<OpBody::SetEncryptionKey>();
    ASSERT_NE(sek, nullptr);
    // Opening succeeds only if the phone's own link key was used for sealing; had the planted link
    // key been taken, the phone could not open it.
    EXPECT_TRUE(log.open_encryption_key(phone).has_value());
}

TEST(StateFaults, ARecoveryNotSignedByItsRootNamesNothing) {
    Person p(6);
    IdentityLog& log = p.log();
    DeviceKeys phone = DeviceKeys::generate(), later = DeviceKeys::generate();
    ASSERT_TRUE(log.add_key(p.admin.signing, phone.request(log.id(), Power::Device)));
    const Key admin = p.admin.signing.public_key();
    // The phone writes recoveries naming the admin key and a key about to be added.
    const std::vector<Id> heads = log.heads();
    // The operation names one key as the new root while the phone signs the entry, whereas
    // recover_entry is handed the new root's signing key.
    put(log, heads, phone.signing,
        {IdentityOp::recover(admin, {}, std::nullopt, log.id(), std::nullopt)});
    put(log, log.heads(), phone.signing,
        {IdentityOp::recover(later.signing.public_key(), {}, std::nullopt, log.id(),
                             std::nullopt)});
    auto added = log.add_key(p.admin.signing, later.request(log.id(), Power::Device));
    ASSERT_TRUE(added.has_value()) << added.error().message();
    const IdentityState s = evaluated(log);
    EXPECT_EQ(s.power(admin), 2);
    EXPECT_TRUE(s.is_valid(added->id()));
    // The key was named as a root by an earlier entry, yet its proper add still gives it plain
    // device power.
    EXPECT_EQ(s.power(later.signing.public_key()), 1);
}

TEST(StateFaults, KeptKeyRecordsTheSmallestAddingEntry) {
    // Added, then kept by an applied recovery: two key_added entries for one key.
    Person person(40);
    Person guard(41);
    IdentityLog& log = person.log();
    DeviceKeys phone = DeviceKeys::generate();
    auto added = log.add_key(person.admin.signing, phone.request(log.id(), Power::Device));
    ASSERT_TRUE(added.has_value());
    const HybridKeyPair gk = HybridKeyPair::from_seed(bytes_of(0x90));
    // One guardian at threshold one.
    auto policy = guardians::set_guardians(
        log, person.root, std::vector<guardians::Guardian>{{guard.log().id(), gk.public_key()}}, 1,
        0, false, nullptr);
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    const SigningKey new_root = SigningKey::from_seed(bytes_of(0x91));
    // The phone is listed as a key to keep, so once confirmed this entry names it a second time,
    // after its original add.
    auto decision = guardians::recover_entry(log, guardians::recovery_parents(log), new_root,
                                             {phone.signing.public_key()}, std::nullopt,
                                             policy->id(), std::nullopt);
    ASSERT_TRUE(decision.has_value());
    ASSERT_TRUE(log.insert(*decision).has_value());
    auto p = guardians::policy(log, policy->id());
    auto record = guardians::guardian_record(log, *p, guard.log().id(), std::span(&gk, 1));
    ASSERT_TRUE(record.has_value());
    // At threshold one this single confirmation puts the recovery into effect. The policy was made
    // without an identity key, so no share goes along.
    ASSERT_TRUE(guard.log().append(
        guard.admin.signing,
        {IdentityOp::confirm(decision->id(), record->position, record->salt, std::nullopt)}));
    for (const IdentityEntry& e : guard.log().entries()) (void)log.attach(e);

    const IdentityState s = evaluated(log);
    ASSERT_TRUE(s.in_effect.contains(decision->id()));
    ASSERT_TRUE(s.keys.contains(phone.signing.public_key()));
    const KeyInfo& info = s.keys.at(phone.signing.public_key());
    // Choosing the smaller id makes the answer independent of arrival order. Either entry can have
    // it, so the expected value is computed here rather than fixed.
    EXPECT_EQ(info.entry, std::min(added->id(), decision->id()));
    // The recovery lists only the phone's signing key, so the link key has to come from the
    // original add even when the recovery is the recorded entry.
    EXPECT_EQ(info.link, phone.hybrid.public_key());
    EXPECT_EQ(info.power, 1);
    for (unsigned seed = 0; seed < 3; ++seed) expect_same(s, evaluated(shuffled(log, seed)));
}

TEST(State, NewerProtocol) {
    DeviceKeys d = DeviceKeys::generate();
    Created newer = *IdentityLog::create_speaking(RecoveryPhrase::from_entropy(bytes_of(8)), d,
                                                  HybridKeyPair::generate(), bytes_of(0xEE));
    const IdentityState s = evaluated(newer.log);
    EXPECT_EQ(s.newer_protocol, bytes_of(0xEE));
    EXPECT_EQ(s.identity, newer.log.id());
    // For a genesis in another protocol nothing is judged: not even the genesis is listed as
    // valid, and its own device has power 0. Only the identity and the protocol are filled in.
    EXPECT_TRUE(s.valid.empty() && s.keys.empty() && s.roots.empty());
    EXPECT_FALSE(s.encryption_key.has_value() || s.frozen || s.contested);
    EXPECT_EQ(s.power(d.signing.public_key()), 0);

    // A set_protocol counts only from an entry the rules accept.
    Person p(9);
    DeviceKeys phone = DeviceKeys::generate();
    ASSERT_TRUE(p.log().add_key(p.admin.signing, phone.request(p.log().id(), Power::Device)));
    const velkaron_identity::entry::Protocol proto{bytes_of(0xAB)};
    put(p.log(), p.log().heads(), phone.signing, {IdentityOp::set_protocol(proto)});
    EXPECT_FALSE(evaluated(p.log()).newer_protocol.has_value());
    // The same operation as the phone's, now signed by the admin, so the signer alone decides
    // whether it counts.
    ASSERT_TRUE(p.log().append(p.admin.signing, {IdentityOp::set_protocol(proto)}));
    EXPECT_EQ(evaluated(p.log()).newer_protocol, bytes_of(0xAB));
}

TEST(State, EvaluateTogether) {
    Person a(10), b(11);
    EXPECT_TRUE(evaluate_together({}).empty());
    // The same identity twice, the second copy with one more entry, gives one state
    // over the merged entries.
    IdentityLog copy = a.log();
    DeviceKeys phone = DeviceKeys::generate();
    ASSERT_TRUE(copy.add_key(a.admin.signing, phone.request(copy.id(), Power::Device)));
    // Three logs but two identities, so two states, in order of first appearance: a, then b, with
    // the copy folded into a.
    const IdentityLog* twice[] = {&a.log(), &b.log(), &copy};
    const std::vector<IdentityState> states = evaluate_together(twice);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].identity, a.log().id());
    // Only the copy holds the phone's add, so power 1 here shows that the entries were merged
    // rather than the first log taken alone.
    EXPECT_EQ(states[0].power(phone.signing.public_key()), 1);
    EXPECT_EQ(states[1].identity, b.log().id());
}

}  // namespace
}  // namespace velkaron_identity::log
