// What the recovery helper decides from carried entries and proposals,
// over logs made with the identity library: the working log, the proposal
// chosen, the keys in effect at its point and what a round carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto/bip39.hpp"
#include "encoding/text.hpp"
#include "identity/guardians.hpp"
#include "velkarond/recovering/choosing.hpp"

namespace {

namespace recovering = velkarond::recovering;
namespace ig = velkaron_identity::guardians;
using recovering::Bytes;
using recovering::Key32;
using recovering::Proposal;
using velkaron_crypto::bip39::RecoveryPhrase;
using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::Power;

// A key of one repeated byte gives fixed, easily told apart seeds and ids: filled(1) and filled(2)
// differ in every byte.
Key32 filled(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

// One identity with its root and device, able to name guardians.
struct Someone {
    // Declared before `created`, because members are initialised in declaration order and the
    // constructor hands `device` to create_with. `root` comes after `created` for the same reason:
    // it is derived from its phrase.
    DeviceKeys device = DeviceKeys::generate();
    Created created;
    velkaron_crypto::sign::SigningKey root;
    // The seed is the same for each Someone, so g1 and g2 hold equal guardian key pairs and differ
    // as guardians by identity id alone.
    HybridKeyPair guardian_key = HybridKeyPair::from_seed(filled(0x70));

    // The xor keeps the second key pair's seed different from the phrase's entropy: seed 1 gives
    // bytes of 0x01 for the phrase and 0x54 for the pair.
    explicit Someone(std::uint8_t seed)
        : created(*IdentityLog::create_with(RecoveryPhrase::from_entropy(filled(seed)), device,
                                            HybridKeyPair::from_seed(filled(seed ^ 0x55)))),
          root(created.phrase.root_signing_key()) {}
    IdentityLog& log() { return created.log; }
    const Key32& id() const { return created.log.id(); }
    ig::Guardian as_guardian() const { return {created.log.id(), guardian_key.public_key()}; }
};

// Keeps the order of log.entries(), which the test without a genesis relies on when it drops the
// first element.
std::vector<Bytes> encoded(const IdentityLog& log) {
    std::vector<Bytes> out;
    for (const auto& e : log.entries()) out.push_back(e.encode());
    return out;
}

// The id stays all zero; a test that must tell proposals apart by id sets it afterwards.
Proposal proposal(const Key32& author, const Key32& person, std::vector<Key32> parents, const Key32& policy) {
    return Proposal{.parents = std::move(parents), .id = {}, .author = author, .identity = person, .policy = policy};
}

class RecoveringChoose : public ::testing::Test {
  protected:
    void SetUp() override {
        // A second device, then guardians named: their policy replaces the
        // genesis's own.
        const auto added = person.log().add_key(person.root, second.request(person.id(), Power::Device));
        ASSERT_TRUE(added) << added.error().message();
        const auto first = ig::current_policy(person.log());
        ASSERT_TRUE(first);
        // Read before set_guardians below, since afterwards current_policy names the new entry and
        // the replaced one could no longer be had this way.
        old_policy = first->entry;
        const std::vector<ig::Guardian> two = {g1.as_guardian(), g2.as_guardian()};
        auto now = ig::set_guardians(person.log(), person.root, two, 2, 0, false);
        ASSERT_TRUE(now) << now.error().message();
        policy = now->id();
        ASSERT_EQ(ig::current_policy(person.log())->entry, policy);
        // Taken last, so the encoded entries hold both the second device and the new policy. This
        // is a snapshot: a later change to person.log() does not reach working().
        entries = encoded(person.log());
    }

    // Builds a new log from `entries` at each call, so the tests choose over what was carried and
    // not over person's own log.
    std::optional<IdentityLog> working() { return recovering::working_log(entries, person.id()); }

    Someone person{1}, g1{2}, g2{3};
    DeviceKeys second = DeviceKeys::generate();
    Key32 old_policy{}, policy{};
    std::vector<Bytes> entries;
};

TEST_F(RecoveringChoose, TheFirstGuardiansFirstProposalWins) {
    const auto log = working();
    ASSERT_TRUE(log);
    std::vector<Proposal> ps = {proposal(g1.id(), person.id(), {policy}, policy),
                                proposal(g1.id(), person.id(), {policy}, policy),
                                proposal(g2.id(), person.id(), {policy}, policy)};
    // Ids become 1, 2 and 3 in list order. The first two proposals are otherwise equal, so without
    // this the check below could not tell which of them won.
    for (std::size_t k = 0; k < ps.size(); ++k) ps[k].id[0] = static_cast<std::uint8_t>(k + 1);
    const auto chosen = recovering::choose(*log, ps);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->proposal.id[0], 1);
}

TEST_F(RecoveringChoose, ProposalsThatDoNotStandAreNeverChosen) {
    const auto log = working();
    ASSERT_TRUE(log);
    const Key32 unknown = filled(0x99);
    struct Case {
        const char* name;
        Proposal p;
    };
    // The first case is consistent in itself, naming the old policy as both parent and policy, and
    // falls because that policy was replaced. The second also names the right parent, so one
    // unknown parent is enough to refuse a proposal.
    const std::vector<Case> refused = {
        {"under an older policy", proposal(g1.id(), person.id(), {old_policy}, old_policy)},
        {"an unknown parent", proposal(g1.id(), person.id(), {policy, unknown}, policy)},
        {"parents not descending from the policy", proposal(g1.id(), person.id(), {person.id()}, policy)},
        {"no parent", proposal(g1.id(), person.id(), {}, policy)},
    };
    // Each is tried alone, so a failure names its case and no other proposal can affect the
    // result.
    for (const auto& c : refused) {
        const std::vector<Proposal> one = {c.p};
        EXPECT_FALSE(recovering::choose(*log, one)) << c.name;
    }
    // Passed over, the good one after them is chosen.
    std::vector<Proposal> all;
    for (const auto& c : refused) all.push_back(c.p);
    // The refused ones are all by g1 and this one is by g2, so the author alone shows which was
    // chosen.
    all.push_back(proposal(g2.id(), person.id(), {policy}, policy));
    const auto chosen = recovering::choose(*log, all);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->proposal.author, g2.id());
}

TEST_F(RecoveringChoose, NoGenesisGivesNoWorkingLog) {
    auto without = entries;
    // The genesis is the first entry; the ones left have no root to build on.
    without.erase(without.begin());
    EXPECT_FALSE(recovering::working_log(without, person.id()));
    EXPECT_FALSE(recovering::working_log(entries, g1.id())) << "the genesis of another";
    // Order and garbage do not matter: every entry waits for its parents.
    auto shuffled = entries;
    // A fixed seed, so a failing order can be repeated.
    std::mt19937 random(7);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // Three bytes that do not decode as an entry must be passed over without spoiling the rest.
    shuffled.push_back(Bytes{1, 2, 3});
    const auto log = recovering::working_log(shuffled, person.id());
    ASSERT_TRUE(log);
    // Equal counts show that no valid entry was lost to the shuffling.
    EXPECT_EQ(log->state()->valid.size(), person.log().state()->valid.size());
}

TEST_F(RecoveringChoose, TheKeysAtThePointComeInAscendingOrderRootIncluded) {
    const auto log = working();
    ASSERT_TRUE(log);
    const std::vector<Proposal> one = {proposal(g1.id(), person.id(), {policy}, policy)};
    const auto chosen = recovering::choose(*log, one);
    ASSERT_TRUE(chosen);
    // The root, the device the identity was created with and the one SetUp added. Device keys are
    // generated afresh each run, so their order is known only after sorting.
    std::vector<Key32> expected = {person.root.public_key(), person.device.signing.public_key(),
                                   second.signing.public_key()};
    std::ranges::sort(expected);
    EXPECT_EQ(chosen->keys, expected);
}

TEST_F(RecoveringChoose, TheRecoverEntryIsCarriedFirstAndReadsBackFromTheRecord) {
    const auto log = working();
    ASSERT_TRUE(log);
    const auto phrase = RecoveryPhrase::generate();
    const auto link = HybridKeyPair::from_seed(filled(0x31));
    // The empty list keeps no earlier device key, which `kept` must show when the entry is read
    // back.
    auto entry = recovering::recover_entry(*log, std::vector<Key32>{policy}, phrase.root_signing_key(), {},
                                           link.public_key(), policy, phrase.recovery_key_pair().public_key());
    ASSERT_TRUE(entry) << entry.error().message();
    const auto recovery = ig::recovery_of(*entry);
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->new_root, phrase.root_signing_key().public_key());
    EXPECT_TRUE(recovery->kept.empty());
    EXPECT_EQ(recovery->policy, policy);
    // Computed again from the two public keys, which shows that the entry carries the link key as
    // well as the new root.
    EXPECT_EQ(recovery->fingerprint(),
              ig::fingerprint(phrase.root_signing_key().public_key(), &link.public_key()));

    // The person's own entries are not carried back, nor a guardian's log
    // with nothing in it about this person.
    auto carried = entries;
    for (const auto& e : encoded(g1.log())) carried.push_back(e);
    const auto items = recovering::to_carry(*entry, carried, person.id());
    // The one item is the recover entry itself, which was not among `carried`.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, entry->id());
    EXPECT_EQ(items[0].second, entry->encode());

    // A fresh record has no entry yet. The values after it each fail differently: "zz" is not hex,
    // "0a0" has an odd number of digits, and "00" is good hex whose single byte is no entry.
    recovering::Under record = recovering::Under::with_words("w");
    EXPECT_FALSE(recovering::entry_of(record));
    record.entry = "zz";
    EXPECT_FALSE(recovering::entry_of(record));
    record.entry = "0a0";
    EXPECT_FALSE(recovering::entry_of(record));
    record.entry = "00";
    EXPECT_FALSE(recovering::entry_of(record));
    record.entry = velkaron_encoding::text::hex(entry->encode());
    const auto back = recovering::entry_of(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id(), entry->id());
}

}  // namespace
