// seen-policies.json and the note beside a recovered contact: the file's
// reading, recordings that run at once keeping every entry, and the note's
// wording for guardians seen before a recovery and for new ones.

#include <gtest/gtest.h>

#include <thread>

#include "identity/guardians.hpp"
#include "velkarond/contacts/policies.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace contacts_policies {

namespace contacts = velkarond::contacts;
namespace guardians = velkaron_identity::guardians;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::IdentityOp;
using Key32 = std::array<std::uint8_t, 32>;

// The order of the members matters: `device` is initialized first because creating the log uses
// it. Each Someone gets fresh keys, so a vector of them holds different people.
struct Someone {
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    const Key32& id() const { return created.log.id(); }
};

// One guardian and the delay; the policy's id.
Key32 name_guardian(Someone& who, const Someone& guard, const velkaron_crypto::hybrid::HybridKeyPair& key,
                    std::uint64_t delay) {
    // The policy goes into the person's own log, where note_policies_of and recover() look for it
    // later. The guardian is named by id together with the public half of `key`, so recover() must
    // be given that same pair.
    auto policy = guardians::set_guardians(who.created.log, who.created.phrase.root_signing_key(),
                                           std::vector<guardians::Guardian>{{guard.id(), key.public_key()}}, 1, delay,
                                           true, &who.created.identity_key);
    // ASSERT macros return without a value and cannot be used in a function that returns one, so a
    // failure here ends the whole run.
    if (!policy) std::abort();
    return policy->id();
}

// A recovery of `who` under the policy that the guardian confirmed.
void recover(Someone& who, Someone& guard, const velkaron_crypto::hybrid::HybridKeyPair& key, const Key32& policy) {
    // The recovery brings a new root key and a new device, unrelated to those the person was
    // created with.
    const auto root = velkaron_crypto::bip39::RecoveryPhrase::generate().root_signing_key();
    const auto device = DeviceKeys::generate();
    // The decision must be in the person's log before the guardian acts, since the share is sealed
    // for this recovery and the confirmation refers to the decision's id.
    auto decision = guardians::recover_entry(who.created.log, guardians::recovery_parents(who.created.log), root, {},
                                             device.hybrid.public_key(), policy, std::nullopt);
    ASSERT_TRUE(decision);
    ASSERT_TRUE(who.created.log.insert(*decision));
    const auto rec = *guardians::recovery_of(*decision);
    // Opens the guardian's part of the policy with their key pair, giving the share, its position
    // and its salt. The call takes a span of keys, so the one pair is passed as a span of length
    // one.
    auto record = guardians::guardian_record(who.created.log, *guardians::policy(who.created.log, policy), guard.id(),
                                             std::span(&key, 1));
    ASSERT_TRUE(record);
    auto sealed = guardians::seal_share(who.created.log, rec, *record->share);
    ASSERT_TRUE(sealed);
    // The confirmation is written to the guardian's log and signed by the guardian's device; the
    // person's log knows nothing of it yet.
    ASSERT_TRUE(guard.created.log.append(guard.device.signing,
                                         {IdentityOp::confirm(decision->id(), record->position, record->salt, *sealed)}));
    // Carries the confirmation over by offering every entry of the guardian's log. Single results
    // are dropped because the check below decides whether the recovery took effect. Nothing here
    // waits for the policy's delay.
    for (const auto& e : guard.created.log.entries()) (void)who.created.log.attach(e);
    ASSERT_TRUE(who.created.log.state()->in_effect.contains(decision->id()));
}

// Reading is all or nothing: one bad entry empties the whole result, even beside a good one, as
// the short key "ab" shows. Keys must be 64 lower-case hex digits, times whole and not negative,
// and both fields present. Space, tab, CR and LF may surround the object, but a form feed may not.
TEST(ContactsSeenPolicies, TheFileReadsOnlyAsOneObjectOfPolicies) {
    const std::string id(64, 'a');
    const std::string one = "{\"" + id + "\":{\"at\":5,\"with_recovery\":true}}";
    EXPECT_EQ(contacts::read_seen(one), (contacts::SeenPolicies{{id, {5, true}}}));
    EXPECT_EQ(contacts::read_seen(" \t\r\n" + one + " \n"), contacts::read_seen(one));
    EXPECT_EQ(contacts::write_seen(contacts::read_seen(one)), one);
    const std::string damaged[] = {
        one + one,
        one + "x",
        "[" + one + "]",
        "{\"" + id + "\":{\"at\":-1,\"with_recovery\":true}}",
        "{\"" + id + "\":{\"at\":1.5,\"with_recovery\":true}}",
        "{\"" + id + "\":{\"at\":1,\"with_recovery\":1}}",
        "{\"" + id + "\":{\"at\":1}}",
        "{\"" + std::string(64, 'A') + "\":{\"at\":1,\"with_recovery\":false}}",
        "{\"" + id + "\":{\"at\":1,\"with_recovery\":false},\"ab\":{\"at\":1,\"with_recovery\":false}}",
        "",
        one + "\f",
    };
    for (const auto& text : damaged) EXPECT_TRUE(contacts::read_seen(text).empty()) << text;
    EXPECT_EQ(contacts::write_seen({}), "{}");
}

// A unit is used only if it divides the delay evenly: 90'000 is 25 times 3'600 but no multiple of
// 86'400, so it reads "25 hours", and 90 stays in seconds. Zero, which every unit divides, reads
// "0 seconds".
TEST(ContactsSeenPolicies, DelaysAreWordedInTheirLargestWholeUnit) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {172'800, "2 days"}, {86'400, "1 day"}, {3'600, "1 hour"}, {7'200, "2 hours"},
        {90, "90 seconds"},  {120, "2 minutes"}, {1, "1 second"},   {0, "0 seconds"},
        {90'000, "25 hours"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(contacts::delay_text(s), text) << s;
}

TEST(ContactsSeenPolicies, RecordingsAtOnceKeepEveryonesPolicies) {
    TempDir dir;
    constexpr int PEOPLE = 8;
    std::vector<Someone> people(PEOPLE);
    Someone guard;
    const auto key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    std::vector<Key32> policies;
    // All policies exist before any thread starts, and policies[i] belongs to people[i], which the
    // checks below rely on.
    for (auto& p : people) policies.push_back(name_guardian(p, guard, key, 60));
    for (int round = 0; round < 5; ++round) {
        // Each round starts without the file. Entries left from the round before would hide one
        // that was lost in this round.
        std::filesystem::remove(contacts::seen_policies_file(dir.path()));
        std::vector<std::thread> threads;
        for (int i = 0; i < PEOPLE; ++i) {
            // `i` is captured by value because the loop goes on changing it. The captures by
            // reference hold because every thread is joined before the round ends.
            threads.emplace_back([&, i] {
                contacts::note_policies_of(dir.path(), people[static_cast<std::size_t>(i)].created.log,
                                           1000 + static_cast<std::uint64_t>(i));
            });
        }
        for (auto& t : threads) t.join();
        const auto seen = contacts::seen_policies(dir.path());
        // Recordings that read the file and wrote it back over each other would leave fewer than
        // eight entries. The time 1000 + i then shows that each policy kept its own person's
        // entry.
        ASSERT_EQ(seen.size(), policies.size()) << "round " << round;
        for (std::size_t i = 0; i < policies.size(); ++i) {
            const auto it = seen.find(velkaron_interface::hex(policies[i]));
            ASSERT_NE(it, seen.end());
            EXPECT_EQ(it->second, (contacts::Seen{1000 + i, false}));
        }
    }
    // Seen again later: nothing changes.
    contacts::note_policies_of(dir.path(), people[0].created.log, 99'999);
    EXPECT_EQ(contacts::seen_policies(dir.path()).at(velkaron_interface::hex(policies[0])).at, 1000u);
}

TEST(ContactsSeenPolicies, GuardiansSeenBeforeTheRecoveryAreNamedWithTheirDate) {
    TempDir dir;
    Someone bob, guard;
    const auto key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    EXPECT_FALSE(contacts::recovered_note_of(bob.created.log, {}, "Bob"));
    const auto policy = name_guardian(bob, guard, key, 172'800);
    // 2026-12-10 12:00 UTC, a week before.
    contacts::note_policies_of(dir.path(), bob.created.log, 1'796'904'000'000);
    // A policy on record is not enough for a note; there must also be a recovery in the log.
    EXPECT_FALSE(contacts::recovered_note_of(bob.created.log, contacts::seen_policies(dir.path()), "Bob"));
    recover(bob, guard, key, policy);
    // Seven days after the first recording, now with the recovery in the log. The first entry
    // stands, so with_recovery stays false and the note gives the earlier date.
    contacts::note_policies_of(dir.path(), bob.created.log, 1'797'508'800'000);
    const auto seen = contacts::seen_policies(dir.path());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen.begin()->second.with_recovery);
    const auto note = contacts::recovered_note_of(bob.created.log, seen, "Bob");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text,
              "was recovered by guardians they had chosen by 2026-12-10 (UTC), after 2 days. If in doubt, check with "
              "them in person.");
    EXPECT_FALSE(note->new_guardians);
    // The time is in milliseconds, as it was recorded, while the delay is in seconds: 172'800 is
    // the "2 days" of the text.
    EXPECT_EQ(note->seen, 1'796'904'000'000u);
    EXPECT_EQ(note->delay, 172'800u);
}

// Here the policy is first recorded when the log already shows the recovery, so with_recovery is
// true. The note then warns of new guardians and leaves `seen` empty, although the file does hold
// a time, 5.
TEST(ContactsSeenPolicies, AFirstLogThatShowsARecoveryHasNewGuardians) {
    TempDir dir;
    Someone bob, guard;
    const auto key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    const auto policy = name_guardian(bob, guard, key, 3'600);
    recover(bob, guard, key, policy);
    contacts::note_policies_of(dir.path(), bob.created.log, 5);
    const auto seen = contacts::seen_policies(dir.path());
    ASSERT_EQ(seen.count(velkaron_interface::hex(policy)), 1u);
    EXPECT_TRUE(seen.at(velkaron_interface::hex(policy)).with_recovery);
    const auto note = contacts::recovered_note_of(bob.created.log, seen, "Bob");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text,
              "was recovered by guardians, after 1 hour. These guardians were new to this device when the recovery "
              "came. Check with Bob another way.");
    EXPECT_TRUE(note->new_guardians);
    EXPECT_FALSE(note->seen);
    // The same note when the file never heard of the policy.
    EXPECT_EQ(contacts::recovered_note_of(bob.created.log, {}, "Bob")->text, note->text);
}

}  // namespace contacts_policies

}  // namespace
