// What a recovery helper carried, as the tending pass reads it: only the
// helper's own nodes about the person count, each decoded once, and no
// more than the first 1,024 of them, however many it wrote.

#include <gtest/gtest.h>

#include "crypto/sign.hpp"
#include "identity/entry.hpp"
#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/tend.hpp"

namespace {

namespace guardians_take {

namespace guardians = velkarond::guardians;
using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using velkaron_space::relationship::Carried;

// Feeds read_carried hand-made lists of nodes, each with its bytes, its writer and the person it
// is about, and checks what is decoded and where it lands. Nodes are first filtered by writer and
// person, then decoded up to a bound, then sorted into the recovery, the person's entries and the
// logs of other guardians. Ids of one repeated byte stand for people where no signature is needed;
// the later tests generate keys, because only signed entries decode.
Key32 filled(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

TEST(TakingCarried, APassDecodesAtMostTheHelpersFirst1024Nodes) {
    const Key32 helper = filled(1);
    const Key32 person = filled(2);
    const Key32 policy = filled(3);
    std::vector<Carried> nodes;
    // Another writer's nodes and nodes about someone else cost nothing.
    for (int i = 0; i < 500; ++i) nodes.push_back({Bytes{0x01}, filled(9), person});
    for (int i = 0; i < 500; ++i) nodes.push_back({Bytes{0x01}, helper, filled(8)});
    // The second byte wraps after 255, so contents repeat among the 10,000 nodes. The bytes yield
    // no entry, and yet they use up the bound.
    for (int i = 0; i < 10'000; ++i) nodes.push_back({Bytes{0x01, static_cast<std::uint8_t>(i)}, helper, person});
    const auto read = guardians::read_carried(nodes, helper, person, policy);
    // The count is of attempts, not of successes: it reaches the bound although nothing was read
    // from these nodes.
    EXPECT_EQ(read.decoded, guardians::MAX_CARRIED);
    EXPECT_FALSE(read.recovery);
    EXPECT_TRUE(read.entries.empty());
    EXPECT_TRUE(guardians::of_recovery(read).empty());
}

TEST(TakingCarried, OnlyTheGuardedPersonsEntriesAreKept) {
    const Key32 helper = filled(1);
    const auto key = velkaron_crypto::sign::SigningKey::generate();
    auto genesis = velkaron_identity::entry::EntryBuilder::genesis({}, std::nullopt).sign(key);
    ASSERT_TRUE(genesis);
    // An identity is named by the id of its genesis entry, so this entry belongs to the very
    // person it is carried for.
    const Key32 person = genesis->id();
    // The first and third nodes pass the filter and are both tried, giving 2, though the third
    // holds no entry. The second has good bytes but is about someone else, so it is never decoded.
    const std::vector<Carried> nodes = {
        {genesis->encode(), helper, person},
        {genesis->encode(), helper, filled(4)},
        {Bytes{0xff, 0x00}, helper, person},
    };
    const auto read = guardians::read_carried(nodes, helper, person, filled(3));
    EXPECT_EQ(read.decoded, 2u);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].id(), person);
    EXPECT_FALSE(read.recovery) << "a genesis entry is no recovery";
    const auto stranger = guardians::read_carried(nodes, helper, filled(5), filled(3));
    EXPECT_EQ(stranger.decoded, 0u);
}

TEST(TakingCarried, TheOtherGuardiansLogsTheHelperCarriedAreKeptBesideTheRecovery) {
    namespace ig = velkaron_identity::guardians;
    using velkaron_identity::log::DeviceKeys;
    using velkaron_identity::log::IdentityLog;
    const Key32 helper = filled(1);
    auto person = IdentityLog::create(DeviceKeys::generate());
    auto other_guardian = IdentityLog::create(DeviceKeys::generate());
    ASSERT_TRUE(person && other_guardian);
    const std::vector<ig::Guardian> named{{other_guardian->log.id(), other_guardian->identity_key.public_key()}};
    // The recovery below has to name a policy by its id, so one is set first, with the other
    // guardian as its only member and a threshold of 1.
    auto policy = ig::set_guardians(person->log, person->phrase.root_signing_key(), named, 1, 2, false);
    ASSERT_TRUE(policy) << policy.error().message();
    auto r = ig::recover_entry(person->log, ig::recovery_parents(person->log), velkaron_crypto::sign::SigningKey::generate(),
                               {}, std::nullopt, policy->id(), std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    const Key32 id = person->log.id();
    const Bytes theirs = other_guardian->log.get(other_guardian->log.id())->encode();
    // The other guardian's entry comes before the recovery, so sorting it must not depend on
    // having met the recovery already.
    const std::vector<Carried> nodes = {
        {theirs, helper, id},
        {r->encode(), helper, id},
        // Carried by someone else, or about someone else: not the helper's to give.
        {theirs, filled(9), id},
        {theirs, helper, filled(8)},
    };
    const auto read = guardians::read_carried(nodes, helper, id, policy->id());
    ASSERT_TRUE(read.recovery);
    EXPECT_EQ(read.decoded, 2u);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].id(), r->id());
    // This genesis entry belongs to the other guardian's identity, so it starts a log of its own
    // instead of joining the person's entries.
    ASSERT_EQ(read.others.size(), 1u);
    EXPECT_EQ(read.others[0].identity(), other_guardian->log.id());
    EXPECT_EQ(guardians::of_recovery(read).size(), 1u) << "the other logs are no entries of the recovery";
}

}  // namespace guardians_take

}  // namespace
