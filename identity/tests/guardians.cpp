/*
 * Exercises social recovery end to end on in-memory identity logs: naming guardians, opening the
 * record sealed to each, confirming a recovery, and rebuilding the key the policy shares out.
 * Member builds one identity with its own log, and the two fixtures give a test either a person
 * without guardians or one with three guardians and a recovery already placed. The recovery tests
 * run in a fixed order: a guardian appends its act to its own log, that log is attached to a copy
 * of the person's, and the functions under test read the copy. The person's log is copied so that
 * the cases in one test do not affect each other, while the guardians' logs keep growing for the
 * length of a test.
 */
#include "identity/guardians.hpp"

#include <gtest/gtest.h>

#include "crypto/bip39.hpp"
#include "encoding/codec.hpp"
#include "identity/tests/filled_bytes.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::guardians {
namespace {

using velkaron_identity::entry::OpBody;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::EntryBuilder;
using velkaron_identity::log::IdentityOp;
using velkaron_identity::log::Power;
using velkaron_identity::log::RecoveryPhrase;
using Kind = velkaron_identity::error::Error::Kind;

struct Member {
    // Must stay declared before created, whose initializer reads it; root in turn reads created.
    // Members are initialized in declaration order, whatever order the initializer list has.
    DeviceKeys device = DeviceKeys::generate();
    Created created;
    SigningKey root;
    HybridKeyPair guardian_key;

    // One seed byte gives three separate secrets: seed 1 makes the phrase from bytes of 0x01, the
    // identity key from 0x54 and the guardian key from 0xAB. Members in one test need different
    // seeds; the device key is random and differs anyway.
    explicit Member(std::uint8_t seed)
        : created(*IdentityLog::create_with(RecoveryPhrase::from_entropy(bytes_of(seed)), device,
                                            HybridKeyPair::from_seed(bytes_of(seed ^ 0x55)))),
          root(created.phrase.root_signing_key()),
          guardian_key(HybridKeyPair::from_seed(bytes_of(seed ^ 0xAA))) {}
    IdentityLog& log() { return created.log; }
    // A guardian is named by the id of its log together with the public half of guardian_key, so a
    // record sealed to it needs that key and not the device or root key.
    Guardian as_guardian() const { return {created.log.id(), guardian_key.public_key()}; }
};

struct GuardianFixture : ::testing::Test {
    // googletest builds a new fixture for each test, so policies written to this log by one test
    // are not seen by the next.
    Member person{1};
};

// Runs set_guardians over sizes and thresholds at both edges. The size must be 1 to 32, and twice
// the threshold must exceed the size: for four guardians 2 fails because 4 is not more than 4, 3
// passes, and 5 fails as more than all.
TEST_F(GuardianFixture, PolicySizeAndThresholdTable) {
    const HybridKeyPair key = HybridKeyPair::from_seed(bytes_of(0x40));
    struct Case {
        std::size_t n;
        std::uint64_t t;
        std::string error;
    };
    const std::string size = "malformed entry: between one and 32 guardians";
    const std::string threshold =
        "malformed entry: the threshold must be more than half of the guardians, and no more "
        "than all";
    const std::vector<Case> cases = {
        {0, 1, size},      {33, 17, size}, {32, 17, ""},      {4, 2, threshold},
        {4, 5, threshold}, {4, 3, ""},     {4, 4, ""},        {1, 1, ""},
        {1, 0, threshold}, {3, 2, ""},     {3, 1, threshold},
    };
    for (const Case& c : cases) {
        std::vector<Guardian> gs;
        // Ids run from bytes of 1 up to bytes of n, so none repeats and none trips the check for
        // duplicates. The key is the same for all of them, which is accepted: guardians are told
        // apart by id.
        for (std::size_t i = 0; i < c.n; ++i)
            gs.push_back({bytes_of(static_cast<std::uint8_t>(i + 1)), key.public_key()});
        // A copy for each case, so that every accepted policy follows the genesis policy. The
        // check of changes below expects the genesis entry, whose id is also the log's id.
        IdentityLog log = person.log();
        auto r = set_guardians(log, person.root, gs, c.t, 60, false);
        EXPECT_EQ(r.has_value(), c.error.empty()) << c.n << "/" << c.t;
        if (!r) {
            EXPECT_EQ(r.error().message(), c.error) << c.n << "/" << c.t;
            continue;
        }
        auto p = policy(log, r->id());
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->commitments.size(), c.n);
        EXPECT_EQ(p->records.size(), c.n);
        EXPECT_EQ(p->threshold, c.t);
        EXPECT_EQ(p->delay, 60u);
        EXPECT_EQ(p->changes, std::optional<Id>(person.log().id()));
        EXPECT_FALSE(p->recovery_key);  // not sharing a recovery key
        EXPECT_TRUE(r->ops()[0].get_if<OpBody::SetRecovery>()->sealed_key.empty());
    }
}

TEST_F(GuardianFixture, WhoMayNameGuardians) {
    Member g1(2), g2(3);
    // Two names at threshold 2 satisfy both the size and the threshold rule, so the repeated
    // guardian is what gets refused.
    const std::vector<Guardian> twice = {g1.as_guardian(), g1.as_guardian()};
    const std::vector<Guardian> self = {person.as_guardian()};
    const std::vector<Guardian> one = {g1.as_guardian()};
    // This key is in no log, so it would be refused as an author too; getting the guardian message
    // instead shows which check runs first.
    const SigningKey stranger = SigningKey::generate();
    // Checks of the guardians come before any check of the author.
    EXPECT_EQ(set_guardians(person.log(), stranger, twice, 2, 0, false).error().message(),
              "malformed entry: each guardian once, and not oneself");
    EXPECT_EQ(set_guardians(person.log(), stranger, self, 1, 0, false).error().message(),
              "malformed entry: each guardian once, and not oneself");
    // The device key is in effect in this log, yet that is not enough while no guardians are
    // named. The same key is accepted further down, once a policy with guardians is in force.
    EXPECT_EQ(
        set_guardians(person.log(), person.device.signing, one, 1, 0, false).error().message(),
        "not authorized: only the root, from the recovery words, names the first guardians");
    // The identity key given must be the current one.
    const HybridKeyPair other = HybridKeyPair::from_seed(bytes_of(0x41));
    EXPECT_EQ(set_guardians(person.log(), person.root, one, 1, 0, true, &other).error().kind(),
              Kind::WrongKey);
    // This call changes the fixture's log and splits the test: the refusals above need a person
    // without guardians, the calls below need one who has them. Moving a check across this line
    // changes the answer it gets.
    ASSERT_TRUE(set_guardians(person.log(), person.root, one, 1, 0, false).has_value());
    // With guardians in force any key in effect may write a change; the rules judge it.
    const std::vector<Guardian> both = {g1.as_guardian(), g2.as_guardian()};
    EXPECT_TRUE(set_guardians(person.log(), person.device.signing, both, 2, 0, false));
    EXPECT_EQ(set_guardians(person.log(), stranger, both, 2, 0, false).error().message(),
              "not authorized: the key is not in effect");
    // Without a policy in force the size check still comes first. This genesis's policy
    // names one guardian at threshold 0, so nothing of it is in effect.
    const HybridKeyPair recovery = HybridKeyPair::from_seed(bytes_of(0x42));
    auto genesis = EntryBuilder::genesis(
                       {IdentityOp::add_key(person.root.public_key(), Power::Root, std::nullopt,
                                            std::nullopt, recovery.public_key()),
                        IdentityOp::set_recovery({bytes_of(0x43)}, 0, 0, {}, std::nullopt, {},
                                                 std::nullopt, std::nullopt)},
                       std::nullopt)
                       .sign(person.root);
    ASSERT_TRUE(genesis.has_value());
    IdentityLog orphan = *IdentityLog::from_genesis(*genesis);
    // The two checks below mean something only if no policy is in effect, so this is asserted
    // before them.
    ASSERT_TRUE(orphan.state()->current_policy.empty());
    // The root signs, so authorship is no obstacle: the empty list is refused for its size, and
    // the same call with one guardian gets as far as the missing policy.
    EXPECT_EQ(set_guardians(orphan, person.root, {}, 1, 0, false).error().message(),
              "malformed entry: between one and 32 guardians");
    EXPECT_EQ(set_guardians(orphan, person.root, one, 1, 0, false).error().message(),
              "not authorized: no recovery policy is in effect");
}

TEST_F(GuardianFixture, EachRecordOpensOnlyForItsGuardian) {
    Member g1(2), g2(3), g3(4);
    const std::vector<Guardian> gs = {g1.as_guardian(), g2.as_guardian(), g3.as_guardian()};
    // With sharing on, the current identity key has to be handed in; the policy then carries a
    // recovery key and each record holds a share.
    auto entry =
        set_guardians(person.log(), person.root, gs, 2, 0, true, &person.created.identity_key);
    ASSERT_TRUE(entry.has_value());
    auto p = current_policy(person.log());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->entry, entry->id());
    ASSERT_TRUE(p->recovery_key);
    const std::vector<const Member*> members = {&g1, &g2, &g3};
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto record = guardian_record(person.log(), *p, members[i]->created.log.id(),
                                      std::span(&members[i]->guardian_key, 1));
        ASSERT_TRUE(record.has_value()) << i;
        // Positions and share indexes count from 1 in the order the guardians were given, so the
        // guardian at i = 0 has position 1 and share index 1.
        EXPECT_EQ(record->position, i + 1);
        ASSERT_TRUE(record->share);
        EXPECT_EQ(record->share->index, i + 1);
        // Another guardian's key opens nothing; the right key with another id matches nothing.
        const Member* other = members[(i + 1) % 3];
        // The neighbour's key is tried on this guardian's record; for i = 2 the index wraps, (2 +
        // 1) % 3 = 0, back to the first guardian.
        EXPECT_FALSE(guardian_record(person.log(), *p, members[i]->created.log.id(),
                                     std::span(&other->guardian_key, 1)));
        EXPECT_FALSE(guardian_record(person.log(), *p, bytes_of(0x33),
                                     std::span(&members[i]->guardian_key, 1)));
    }
}

TEST(GuardianRecords, ShareAndRecordForms) {
    const Share share{7, velkaron_crypto::secret::Secret32(bytes_of(9))};
    auto back = share_from(share_record(share));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, share);
    // Field 1 is the share index and has to fit in one byte, so 256 is refused rather than cut
    // down to 0.
    EXPECT_EQ(share_from(share_record(share).with(1, 256)).error().message(),
              "malformed entry: share index");
    auto short_value = share_from(share_record(share).with(2, std::vector<std::uint8_t>(31, 1)));
    ASSERT_FALSE(short_value.has_value());
    // The expected error names field 2, the 32 bytes wanted and the 31 found.
    EXPECT_EQ(short_value.error().encoding_error()->as_schema()->variant(),
              velkaron_encoding::error::SchemaError::Variant(
                  velkaron_encoding::error::SchemaError::WrongLength{2, 32, 31}));
    const GuardianRecord record{3, bytes_of(4), share};
    auto again = GuardianRecord::from_record(record.to_record());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->position, 3u);
    EXPECT_EQ(again->salt, bytes_of(4));
    EXPECT_EQ(again->share, share);
    // A record may lack a share, as under a policy that shares no recovery key; it must parse and
    // read back with the share absent, not as an empty one.
    EXPECT_FALSE(
        GuardianRecord::from_record(GuardianRecord{0, bytes_of(4), std::nullopt}.to_record())
            ->share);
    // Field 3 holds the share as a nested record, and a bad index inside it fails the whole record
    // with the same message as share_from alone.
    EXPECT_EQ(
        GuardianRecord::from_record(record.to_record().with(3, share_record(share).with(1, 300)))
            .error()
            .message(),
        "malformed entry: share index");
}

TEST(Fingerprint, WordsAndTypedComparison) {
    const Key root = bytes_of(5);
    const HybridKeyPair link = HybridKeyPair::from_seed(bytes_of(6));
    const std::string plain = fingerprint(root, nullptr);
    const std::string linked = fingerprint(root, &link.public_key());
    EXPECT_NE(plain, linked);
    EXPECT_EQ(plain, fingerprint(root, nullptr));
    std::vector<std::string> words;
    for (auto w : std::views::split(plain, ' ')) words.emplace_back(w.begin(), w.end());
    ASSERT_EQ(words.size(), 5u);
    // Checks the words against the BIP39 list, the same list the phrases come from, so each can be
    // typed and recognised as a known word.
    for (const auto& w : words) EXPECT_TRUE(velkaron_crypto::bip39::word_index(w)) << w;

    const std::string expected = "abandon ability able about above";
    struct Case {
        std::string typed;
        bool same;
    };
    // Case is ignored, and punctuation, digits and extra spaces only separate words. Four letters
    // are enough, since BIP39 words differ within their first four: "aban" matches, "aba" is too
    // short. Extra letters are still compared, so "abandons" fails, and the number and order of
    // the words must agree.
    const std::vector<Case> cases = {
        {"abandon ability able about above", true},
        {"ABANDON, Ability;able  about 7 above", true},
        {"aban abil able abou abov", true},
        {"aba ability able about above", false},
        {"abandons ability able about above", false},
        {"abandon ability able about", false},
        {"abandon ability able about above above", false},
        {"ability abandon able about above", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_fingerprint(c.typed, expected), c.same) << c.typed;
}

// A person with three guardians at threshold two, and a recovery under that policy made
// by a new device.
struct RecoveryFixture : ::testing::Test {
    Member person{1};
    // Held by pointer so that a Member keeps its address while the vector grows.
    std::vector<std::unique_ptr<Member>> guardians;
    DeviceKeys newcomer = DeviceKeys::generate();
    SigningKey new_root = SigningKey::from_seed(bytes_of(0x70));
    Id policy_id{};
    Recovery recovery;

    // The order matters: the policy must be in the log before the recovery can name it, and the
    // recovery must be placed before recoveries finds it. A failed ASSERT here makes googletest
    // skip the test body, so tests may rely on policy_id and recovery being set.
    void SetUp() override {
        std::vector<Guardian> gs;
        for (std::uint8_t i = 0; i < 3; ++i) {
            // Seeds 10, 11 and 12 differ from each other and from the person's 1, which keeps the
            // guardians distinct and none of them the person.
            guardians.push_back(std::make_unique<Member>(static_cast<std::uint8_t>(10 + i)));
            gs.push_back(guardians.back()->as_guardian());
        }
        auto entry =
            set_guardians(person.log(), person.root, gs, 2, 0, true, &person.created.identity_key);
        ASSERT_TRUE(entry.has_value());
        policy_id = entry->id();
        const auto parents = recovery_parents(person.log());
        EXPECT_EQ(parents, person.log().heads());
        // The recovery carries the newcomer's hybrid public key as its link key. Guardians seal
        // their shares to that key, so newcomer.hybrid is what opens them later.
        auto decision = recover_entry(person.log(), parents, new_root, {},
                                      newcomer.hybrid.public_key(), policy_id, std::nullopt);
        ASSERT_TRUE(decision.has_value());
        ASSERT_TRUE(person.log().insert(*decision)->is_placed());
        recovery = *recovery_of(*decision);
        EXPECT_EQ(recoveries(person.log()).size(), 1u);
        EXPECT_EQ(recovery.new_root, new_root.public_key());
        EXPECT_EQ(recovery.policy, policy_id);
    }

    // Reads the policy by id, not the current one, so it still works after later policy entries.
    // The results are dereferenced unchecked, which holds for guardians 0 to 2 once SetUp has run.
    GuardianRecord record_of(std::size_t i) {
        auto p = policy(person.log(), policy_id);
        return *guardian_record(person.log(), *p, guardians[i]->log().id(),
                                std::span(&guardians[i]->guardian_key, 1));
    }

    // Guardian i confirms in its own log with the given share (its own by default).
    IdentityEntry confirm(std::size_t i, std::optional<Share> share = std::nullopt,
                          std::optional<std::uint64_t> position = std::nullopt) {
        // Salt always comes from the real record, while share and position can be replaced
        // separately. A test can so spoil one of them and keep the rest of the act correct.
        GuardianRecord r = record_of(i);
        auto sealed = seal_share(person.log(), recovery, share ? *share : *r.share);
        // Appends to the guardian's log, so a second call for the same guardian leaves both
        // confirmations there, and deliver later hands over both.
        return *guardians[i]->log().append(
            guardians[i]->device.signing,
            {IdentityOp::confirm(recovery.entry, position.value_or(r.position), r.salt, *sealed)});
    }

    // Hands the act and the guardian's whole log to the person's log, act first.
    void deliver(IdentityLog& log, std::size_t i, const IdentityEntry& act) {
        // The act goes in before the entries it builds on, and again with them, since entries()
        // includes it. What attach returns is ignored: a log may turn an entry away, as the
        // misplaced act below shows.
        log.attach(act);
        for (const IdentityEntry& e : guardians[i]->log().entries()) log.attach(e);
    }
};

TEST_F(RecoveryFixture, AnyTwoGoodSharesRebuildTheGuardianKeyAndOneDoesNot) {
    std::vector<IdentityEntry> confirms;
    for (std::size_t i = 0; i < 3; ++i) confirms.push_back(confirm(i));
    const auto p = policy(person.log(), policy_id);
    for (std::size_t a = 0; a < 3; ++a) {
        IdentityLog one = person.log();
        deliver(one, a, confirms[a]);
        // One share is below the threshold of two, which is reported as a missing key and not as a
        // wrong one.
        EXPECT_EQ(rebuild_guardian_key(one, recovery, newcomer.hybrid).error().kind(),
                  Kind::NoEncryptionKey);
        // Starting at a + 1 tries the pairs 0 and 1, 0 and 2, 1 and 2 once each; the copy of one
        // keeps a third guardian's share out of each pair.
        for (std::size_t b = a + 1; b < 3; ++b) {
            IdentityLog two = one;
            deliver(two, b, confirms[b]);
            EXPECT_EQ(confirmed_by(two, recovery.entry, *p).size(), 2u);
            auto key = rebuild_guardian_key(two, recovery, newcomer.hybrid);
            ASSERT_TRUE(key.has_value()) << a << b << ": " << key.error().message();
            EXPECT_EQ(key->public_key(), *p->recovery_key);
            // Recovery takes two steps: the shares give the guardian key, and that key opens the
            // identity key sealed in the policy entry.
            auto identity_key = open_with_guardian_key(two, *key, policy_id);
            ASSERT_TRUE(identity_key.has_value());
            EXPECT_EQ(identity_key->public_key(), person.created.identity_key.public_key());
        }
    }
    // The shares are sealed to the recovering device: no other link key opens them.
    IdentityLog all = person.log();
    for (std::size_t i = 0; i < 3; ++i) deliver(all, i, confirms[i]);
    // All three confirmations are there, so the count is not the obstacle; with another device's
    // key none of the shares opens, and the answer is the same as for too few.
    EXPECT_EQ(rebuild_guardian_key(all, recovery, DeviceKeys::generate().hybrid).error().kind(),
              Kind::NoEncryptionKey);
}

TEST_F(RecoveryFixture, WrongSharesAreSkippedOrOutvoted) {
    GuardianRecord r0 = record_of(0);
    // Guardian 0 sends a share of the right index but a wrong value; guardian 1 sends its
    // share under another position, which is ignored; guardian 2 is honest.
    const Share wrong{r0.share->index, velkaron_crypto::secret::Secret32(bytes_of(1))};
    IdentityLog log = person.log();
    deliver(log, 0, confirm(0, wrong));
    // Guardian 1 stands at position 2 but claims 3, so its salt is checked against a commitment
    // made for another guardian.
    const IdentityEntry misplaced = confirm(1, std::nullopt, 3);
    deliver(log, 1, misplaced);
    EXPECT_FALSE(log.has_attached(misplaced.id()));  // it opens no commitment here
    deliver(log, 2, confirm(2));
    // Guardian 1's act opens no commitment at the position it claims, so two shares are
    // taken and one is wrong: no subset rebuilds the key.
    EXPECT_EQ(rebuild_guardian_key(log, recovery, newcomer.hybrid).error().kind(), Kind::WrongKey);
    // With guardian 1 honest as well, the search passes over the wrong share.
    IdentityLog better = person.log();
    // Three shares now count, and the one with index 1 is wrong. The pairs 1 and 2, and 1 and 3,
    // give some other key; 2 and 3 give the right one, so the search must go on past a failed
    // pair.
    deliver(better, 0, confirm(0, wrong));
    deliver(better, 1, confirm(1));
    deliver(better, 2, confirm(2));
    auto key = rebuild_guardian_key(better, recovery, newcomer.hybrid);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->public_key(), *policy(person.log(), policy_id)->recovery_key);
    // All wrong: no subset rebuilds the key.
    IdentityLog bad = person.log();
    for (std::size_t i = 0; i < 2; ++i)
        deliver(bad, i,
                confirm(i, Share{static_cast<std::uint8_t>(i + 1),
                                 velkaron_crypto::secret::Secret32(bytes_of(2))}));
    EXPECT_EQ(rebuild_guardian_key(bad, recovery, newcomer.hybrid).error().kind(), Kind::WrongKey);
}

TEST_F(RecoveryFixture, ActsCountOnlyWhereTheSaltOpensTheCommitment) {
    const GuardianRecord r = record_of(0);
    const GuardianRecord r1 = record_of(1);
    Member& g = *guardians[0];
    // Guardian 0 is at position 1 of three, so positions 0, 2 and 4 are all wrong for it. Of the
    // seven acts in this one entry the last two count, which shows that acts are judged one by one
    // and a bad one does not spoil its neighbours.
    auto entry = g.log().append(
        g.device.signing,
        {IdentityOp::endorse(recovery.entry, 0, r.salt),           // position 0
         IdentityOp::endorse(bytes_of(0x12), r.position, r.salt),  // another decision
         IdentityOp::endorse(recovery.entry, 4, r.salt),           // past the commitments
         IdentityOp::endorse(recovery.entry, 2, r.salt),           // not its position
         IdentityOp::endorse(recovery.entry, 2, r1.salt),          // another guardian's salt
         IdentityOp::endorse(recovery.entry, r.position, r.salt),
         IdentityOp::confirm(recovery.entry, r.position, r.salt, std::nullopt)});
    ASSERT_TRUE(entry.has_value());
    IdentityLog log = person.log();
    deliver(log, 0, *entry);
    const auto p = policy(person.log(), policy_id);
    const auto found = acts(log, recovery.entry, *p);
    // Must stop the test on failure, since the lines below index both elements. Acts keep their
    // order within the entry: the endorsement first, then the confirmation.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[0].confirm);
    EXPECT_TRUE(found[1].confirm);
    EXPECT_EQ(found[0].guardian, g.log().id());
    EXPECT_EQ(endorsed_by(log, recovery.entry, *p).size(), 1u);
    EXPECT_EQ(confirmed_by(log, recovery.entry, *p).size(), 1u);
    // The same log given again as an extra log counts once.
    const IdentityLog* extra[] = {&g.log()};
    // The guardian's log is now reachable both as attached entries and as an extra log, and the
    // count stays at 2.
    EXPECT_EQ(acts(log, recovery.entry, *p, extra).size(), 2u);
    // Acts in entries the guardian's own state does not accept do not count: the same
    // acts signed by a key the guardian never added.
    IdentityLog forged_log = *IdentityLog::from_genesis(*g.log().get(g.log().id()));
    // Decision, position and salt are all correct here, which leaves the signer as the one thing
    // wrong with these acts.
    auto forged = EntryBuilder::make(forged_log.id(), forged_log.heads())
                      .op(IdentityOp::endorse(recovery.entry, r.position, r.salt))
                      .op(IdentityOp::confirm(recovery.entry, r.position, r.salt, std::nullopt))
                      .sign(SigningKey::generate());
    ASSERT_TRUE(forged.has_value());
    ASSERT_TRUE(forged_log.insert(*forged).has_value());
    IdentityLog fresh = person.log();
    fresh.attach(*forged);
    for (const IdentityEntry& e : forged_log.entries()) fresh.attach(e);
    // The forged entry does get in, because its salt opens the commitment. The empty result below
    // therefore comes from judging the signer, not from a missing entry.
    ASSERT_TRUE(fresh.has_attached(forged->id()));
    EXPECT_TRUE(acts(fresh, recovery.entry, *p).empty());
}

TEST_F(RecoveryFixture, GuardianKeyOpensOnlyTheKeyInForce) {
    IdentityLog log = person.log();
    for (std::size_t i = 0; i < 2; ++i) deliver(log, i, confirm(i));
    auto guardian_key = rebuild_guardian_key(log, recovery, newcomer.hybrid);
    ASSERT_TRUE(guardian_key.has_value());
    // A later policy entry whose field 6 seals some other key to the same recovery key.
    const HybridKeyPair decoy = HybridKeyPair::from_seed(bytes_of(0x50));
    const auto ad = context("recovery wrap", log.id());
    const auto secret = decoy.secret_bytes();
    // Signed by the person's root and sealed to the real guardian key, so the entry differs from
    // an honest one in which key it wraps.
    auto fake = log.append(
        person.root, {IdentityOp::set_recovery({}, 0, 0, {}, guardian_key->public_key(),
                                               {velkaron_crypto::seal::seal(
                                                   guardian_key->public_key(), secret.bytes(), ad)},
                                               policy_id, std::nullopt)});
    ASSERT_TRUE(fake.has_value());
    EXPECT_EQ(open_with_guardian_key(log, *guardian_key, fake->id()).error().kind(),
              Kind::NoEncryptionKey);
    // The first policy is still found by its id after the later entry, and its wrapped key is the
    // identity key in force, so it opens.
    auto real = open_with_guardian_key(log, *guardian_key, policy_id);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->public_key(), person.created.identity_key.public_key());
    // A share needs a link key to be sealed to.
    Recovery unlinked = recovery;
    unlinked.link.reset();
    EXPECT_EQ(seal_share(log, unlinked, *record_of(0).share).error().message(),
              "malformed entry: the recovery names no link key");
    Recovery elsewhere = recovery;
    // Two good confirmations are in this log and rebuilt the key above, so the unknown policy id
    // alone causes the refusal.
    elsewhere.policy = bytes_of(0x13);
    EXPECT_EQ(rebuild_guardian_key(log, elsewhere, newcomer.hybrid).error().message(),
              "malformed entry: the policy is not here");
}

}  // namespace
}  // namespace velkaron_identity::guardians
