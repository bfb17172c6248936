// The guardian side's small rules: the delay in words, the earliest time to
// confirm, the threshold's range, change fingerprints and picking by one,
// which recovery is shown, and which never settings count.

#include <gtest/gtest.h>

#include <limits>

#include "velkarond/guardians/cautions.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/records.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace guardians_tables {

using namespace velkarond::guardians;
namespace account = velkaron_space::account;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::Value;

// Checks the rules a guardian's device applies, mostly as tables of inputs and expected answers
// with no hub running. Small builders make policies, recoveries and settings from one-byte
// numbers, so that an id can be read back from its first byte. Recoveries go through shown_of,
// which splits them into the one shown, those waiting and those told never, and find_in then looks
// up a fingerprint in that split. The last test works on a real identity log with generated keys,
// because changes and objections are read from signed entries.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// A key of one repeated byte. Two such keys compare as their bytes do, which the tie between ids 2
// and 3 in ShownOrder relies on.
Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

TEST(GuardiansTables, DelayText) {
    // The unit is the largest that divides the delay without a rest: 90 stays in seconds, and
    // 90,000 is 25 times 3,600 but no whole number of days, so it reads as hours.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 seconds"},       {1, "1 second"},      {61, "61 seconds"},  {60, "1 minute"},
        {90, "90 seconds"},     {3'600, "1 hour"},    {90'000, "25 hours"}, {86'400, "1 day"},
        {604'800, "7 days"},    {120, "2 minutes"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(delay_text(seconds), text) << seconds;
}

TEST(GuardiansTables, ConfirmFrom) {
    Guarded g;
    g.policy.delay = 604'800;
    Wanted w;
    w.recovery.entry = filled(7);
    std::map<std::string, std::uint64_t> first;
    // Until the entry has a first-seen time there is no time to confirm from, which is not the
    // same as a time of 0.
    EXPECT_EQ(confirm_from(first, g, w), std::nullopt);
    first[hex(w.recovery.entry)] = 1'000;
    // First-seen times are in milliseconds and the delay in seconds, so 604,800 is multiplied by
    // 1,000 before 1,000 is added.
    EXPECT_EQ(confirm_from(first, g, w), 1'000 + 604'800'000ull);
    // An objection doubles the delay, here from 604,800 to 1,209,600 seconds.
    w.objected = true;
    EXPECT_EQ(confirm_from(first, g, w), 1'000 + 1'209'600'000ull);
    // Adding the delay to this time would pass 64 bits. The answer stops at MAX; a wrapped sum
    // would give an early time and let the recovery be confirmed at once.
    first[hex(w.recovery.entry)] = MAX - 5;
    EXPECT_EQ(confirm_from(first, g, w), MAX);
    // This delay is 2 to the 63rd, and the objection is still set, so doubling it in 64 bits would
    // wrap to 0. Both doubled and confirm_from stop at MAX instead.
    g.policy.delay = MAX / 2 + 1;
    first[hex(w.recovery.entry)] = 0;
    EXPECT_EQ(confirm_from(first, g, w), MAX);
    EXPECT_EQ(doubled(MAX / 2 + 1, true), MAX);
    EXPECT_EQ(doubled(5, false), 5u);
}

TEST(GuardiansTables, ThresholdRange) {
    struct Case {
        std::uint64_t n, t;
        const char* refusal;
    };
    // The lowest threshold taken is half the guardians rounded down, plus one: 2 for three, 3 for
    // four, 17 for thirty-three. A null refusal marks a pair that is accepted.
    const Case cases[] = {
        {1, 1, nullptr},
        {1, 0, "with 1 guardians the threshold is between 1 and 1: more than half of them"},
        {2, 1, "with 2 guardians the threshold is between 2 and 2: more than half of them"},
        {2, 2, nullptr},
        {3, 2, nullptr},
        {3, 4, "with 3 guardians the threshold is between 2 and 3: more than half of them"},
        {4, 2, "with 4 guardians the threshold is between 3 and 4: more than half of them"},
        {33, 17, nullptr},
    };
    for (const auto& c : cases) {
        const auto refusal = threshold_refusal(c.n, c.t);
        if (c.refusal) {
            EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << c.n << " " << c.t;
        } else {
            EXPECT_EQ(refusal, std::nullopt) << c.n << " " << c.t;
        }
    }
}

// Leaves delay and threshold as a new Policy has them, so two policies made here differ only in
// entry and commitments.
Policy policy_of(std::uint8_t entry, std::vector<std::uint8_t> commitments) {
    Policy p;
    p.entry = filled(entry);
    for (auto c : commitments) p.commitments.push_back(filled(c));
    return p;
}

TEST(GuardiansTables, ChangeFingerprintsAreAlikeEverywhereAndTellChangesApart) {
    // The policy is built twice, so equal words come from equal contents and not from a shared
    // object.
    const auto here = change_fingerprint(policy_of(1, {2, 3, 4}));
    const auto there = change_fingerprint(policy_of(1, {2, 3, 4}));
    EXPECT_EQ(here, there);
    // Counting starts at one because five words have four spaces between them.
    std::size_t words = 1;
    for (char c : here) words += c == ' ';
    EXPECT_EQ(words, 5u);
    EXPECT_NE(change_fingerprint(policy_of(1, {2, 3, 5})), here);
    EXPECT_NE(change_fingerprint(policy_of(9, {2, 3, 4})), here);
    // Delay and threshold are not part of it.
    auto later = policy_of(1, {2, 3, 4});
    later.delay = 99;
    later.threshold = 3;
    EXPECT_EQ(change_fingerprint(later), here);
}

TEST(GuardiansTables, PickingByFingerprint) {
    const std::vector<std::string> candidates = {"abandon ability able about above", "zoo zone zero youth young"};
    const std::string no_match =
        "that is not the fingerprint of a recovery of Ann: check it with them again. Someone else may be trying to "
        "take their identity.";
    struct Case {
        const char* given;
        std::optional<std::size_t> picked;
    };
    // A word may be given in full or by its first four letters, in either case, parted by spaces,
    // commas or hyphens. Three letters are too few, and the number of words must be exactly five,
    // so a fingerprint with a word left out or repeated picks nothing.
    const Case cases[] = {
        {"abandon ability able about above", 0},
        {"aban abil able abou abov", 0},
        {"ABAN-abil, able about  ABOVE", 0},
        {"zoo zone zero yout youn", 1},
        {"aban abil able abou", std::nullopt},
        {"aba abil able abou abov", std::nullopt},
        {"aban abil able abou abov abov", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto picked = pick_fingerprint(candidates, c.given, "Ann");
        if (c.picked) {
            ASSERT_TRUE(picked) << c.given << ": " << picked.error().message();
            EXPECT_EQ(*picked, *c.picked) << c.given;
        } else {
            ASSERT_FALSE(picked) << c.given;
            EXPECT_EQ(picked.error().message(), no_match);
        }
    }
    // When two candidates carry the same fingerprint the answer is an error, not the first of
    // them, since the words cannot tell which one was meant.
    const std::vector<std::string> twins = {candidates[0], candidates[0]};
    const auto both = pick_fingerprint(twins, candidates[0], "Ann");
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().message().starts_with("more than one recovery of Ann has that fingerprint"));
}

// The id fills both the entry and the new root, so recoveries with different ids can be told apart
// by entry and by fingerprint.
Wanted recovery(std::uint8_t id, bool in_effect = false) {
    Wanted w;
    w.recovery.entry = filled(id);
    w.recovery.new_root = filled(id);
    w.in_effect = in_effect;
    return w;
}

std::vector<std::uint8_t> ids(const std::vector<Wanted>& list) {
    std::vector<std::uint8_t> out;
    for (const auto& w : list) out.push_back(w.recovery.entry[0]);
    return out;
}

TEST(GuardiansTables, ShownOrder) {
    // Ids 2 and 3 share the time 10, id 1 has 50 and id 4 has none, so the order by time is 2, 3,
    // 1, 4. The lists below are passed in other orders, which shows that the input order does not
    // decide.
    Seen seen;
    seen.first[hex(filled(1))] = 50;
    seen.first[hex(filled(2))] = 10;
    seen.first[hex(filled(3))] = 10;
    // Earliest seen first, the smaller id first at the same millisecond,
    // unseen last.
    auto split = shown_of({recovery(4), recovery(1), recovery(3), recovery(2)}, seen, {});
    ASSERT_TRUE(split.shown);
    EXPECT_EQ(split.shown->recovery.entry, filled(2));
    EXPECT_EQ(ids(split.waiting), (std::vector<std::uint8_t>{3, 1, 4}));
    // What was told never moves aside, and the next is shown.
    split = shown_of({recovery(4), recovery(1), recovery(3), recovery(2)}, seen, {filled(2)});
    EXPECT_EQ(split.shown->recovery.entry, filled(3));
    EXPECT_EQ(ids(split.nevers), (std::vector<std::uint8_t>{2}));
    EXPECT_EQ(ids(split.waiting), (std::vector<std::uint8_t>{1, 4}));
    // A recovery in effect comes first, and nothing waits behind it.
    split = shown_of({recovery(1), recovery(4, true), recovery(2)}, seen, {});
    // Id 4 has no first-seen time and would come last by time; being in effect puts it ahead of
    // ids 1 and 2, which are then not listed as waiting.
    EXPECT_EQ(split.shown->recovery.entry, filled(4));
    EXPECT_TRUE(split.waiting.empty());
    EXPECT_FALSE(shown_of({}, seen, {}).shown);
}

TEST(GuardiansTables, FindingTheRecoveryToActOn) {
    Seen seen;
    seen.first[hex(filled(1))] = 1;
    seen.first[hex(filled(2))] = 2;
    auto first = recovery(1);
    auto second = recovery(2);
    auto told = recovery(3);
    const auto print = [](const Wanted& w) { return w.recovery.fingerprint(); };
    const auto split = shown_of({first, second, told}, seen, {filled(3)});
    EXPECT_TRUE(find_in(split, "Ann", print(first)));
    // The refusal depends on the part of the split the fingerprint is found in: waiting for the
    // second, nevers for the third.
    const std::pair<std::string, std::string> refusals[] = {
        {print(second), "that is another recovery of Ann, which waits while one is under way. If the one under way is "
                        "not theirs, say never to confirm it, and this one is shown."},
        {print(told), "you told this device never to confirm that recovery of Ann"},
    };
    for (const auto& [given, text] : refusals) {
        const auto found = find_in(split, "Ann", given);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), text);
    }
    const auto none = find_in(shown_of({}, seen, {}), "Ann", print(first));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "nobody has asked to recover Ann");
    auto keeps = recovery(1);
    // One kept key is enough for a refusal, even though this recovery is the one shown and the
    // fingerprint matches. The fingerprint is taken after the key is added, so it is that of the
    // recovery as listed.
    keeps.recovery.kept.push_back(filled(8));
    const auto kept = find_in(shown_of({keeps}, seen, {}), "Ann", print(keeps));
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message().starts_with("that recovery of Ann keeps some of their old devices"));
}

TEST(GuardiansTables, Texts) {
    EXPECT_TRUE(second_warning("Ann", 1).starts_with("Another recovery of Ann arrived"));
    EXPECT_TRUE(second_warning("Ann", 2).starts_with("More than one other recovery of Ann arrived"));
    EXPECT_TRUE(heeded("Ann", true));
    // Without the caller's word that the caution was understood, the answer is an error carrying
    // the caution itself, so whoever shows the error also shows the warning.
    const auto not_heeded = heeded("Ann", false);
    ASSERT_FALSE(not_heeded);
    EXPECT_EQ(not_heeded.error().message(), caution("Ann") + " (Ask again saying you understood.)");
    EXPECT_EQ(change_caution("Ann"),
              "Before you go on: this changes who can give Ann's identity back. Check with Ann, in person if you can, "
              "that they asked for it. Someone hurrying you is a reason to wait.");
}

account::Setting setting(std::string key, std::uint64_t value) {
    return {std::move(key), Value(Int::from_unsigned(value))};
}

TEST(GuardiansTables, NeverSettings) {
    const Key32 a = filled(0xab);
    const Key32 b = filled(0x01);
    // Only the first two count, and the set folds them into one. The others fail by a key two hex
    // digits short, a value of 0, the applied prefix in place of the never one, and a key two
    // digits too long.
    const std::vector<account::Setting> settings = {
        setting(never_key(a), 1),
        setting(never_key(a), 1),
        setting(never_key(b).substr(0, never_key(b).size() - 2), 1),
        setting(never_key(b), 0),
        setting(std::string(APPLIED_PREFIX) + hex(b), 1),
        setting(never_key(b) + "00", 1),
    };
    EXPECT_EQ(nevers_in(settings), (std::set<Key32>{a}));
    // A key of 32 bytes is 64 hex digits. These lengths pin the prefixes: 25 characters for never
    // keys, and 19 for applied keys, as 83 less 64.
    EXPECT_EQ(never_key(a).size(), 25u + 64u);
    EXPECT_EQ(applied_key(a).size(), 83u);
}

}  // namespace guardians_tables

}  // namespace

namespace guardians_changes {

using guardians_tables::filled;

using namespace velkarond::guardians;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
namespace ig = velkaron_identity::guardians;

TEST(GuardiansTables, ChangesOfAPolicyAreBoundedAndObjectionsCount) {
    const auto device = DeviceKeys::generate();
    auto made = IdentityLog::create(device);
    ASSERT_TRUE(made);
    auto& log = made->log;
    const auto key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    const std::vector<ig::Guardian> first{{filled(1), key.public_key()}};
    // The first policy is signed with the root key from the phrase; the proposals in the loop are
    // signed with the device's key, and changes_of is asked for those that follow this policy.
    auto named = ig::set_guardians(log, made->phrase.root_signing_key(), first, 1, 60, true, &made->identity_key);
    ASSERT_TRUE(named) << named.error().message();
    std::vector<Key32> proposed;
    // The size check below needs at least MAX_CHANGES proposals, so raising that bound above ten
    // means proposing more here. Each names another guardian id, 10 to 19, which keeps the changes
    // distinct while they share one public key.
    for (std::uint8_t i = 0; i < 10; ++i) {
        const std::vector<ig::Guardian> next{{filled(static_cast<std::uint8_t>(10 + i)), key.public_key()}};
        auto change = ig::set_guardians(log, device.signing, next, 1, 60, true, &made->identity_key);
        ASSERT_TRUE(change) << change.error().message();
        proposed.push_back(change->id());
    }
    const auto changes = changes_of(log, named->id());
    ASSERT_EQ(changes.size(), MAX_CHANGES);
    // The list runs in the order of proposing from the first, so a bound that cuts anything cuts
    // the latest changes.
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].first, proposed[i]);
    // Asked before the objection is appended, so that the later true can only come from that
    // entry.
    EXPECT_FALSE(objected(log, proposed[0]));
    std::vector<velkaron_identity::entry::IdentityOp> ops;
    ops.push_back(velkaron_identity::entry::IdentityOp::object(proposed[0]));
    ASSERT_TRUE(log.append(device.signing, std::move(ops)));
    EXPECT_TRUE(objected(log, proposed[0]));
    // An objection counts for the change it names and leaves its neighbours as they were.
    EXPECT_FALSE(objected(log, proposed[1]));
}

}  // namespace guardians_changes
