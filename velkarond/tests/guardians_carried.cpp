// The recover entry a recovery helper carried for a person is looked for
// among the helper's first 1,024 carried nodes about that person only:
// nodes about someone else, or by someone else, do not count.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "identity/guardians.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/guardians/helpers.hpp"

namespace {

namespace guardians_carried {

namespace ig = velkaron_identity::guardians;
namespace rel = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// One party with its own device key and identity log. `device` must stay declared before
// `created`, because members are initialised in that order and create() reads it.
struct Writer {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Key32& id() const { return created.log.id(); }
};

// Holds one relationship space between `me` and `helper`, and a ready recover entry for `person`,
// who is not part of that space. A test fills the space in a chosen order and then asks which
// recovery the helper carried.
class GuardiansCarried : public ::testing::Test {
  protected:
    void SetUp() override {
        // The person's recovery under a policy naming one guardian.
        const std::vector<ig::Guardian> named{{Key32{4}, velkaron_crypto::hybrid::HybridKeyPair::generate().public_key()}};
        // The policy has to exist first: the recover entry names its id and takes its parents from
        // the log that now contains it.
        auto policy = ig::set_guardians(person.created.log, person.created.phrase.root_signing_key(), named, 1, 2, false);
        ASSERT_TRUE(policy) << policy.error().message();
        auto entry = ig::recover_entry(person.created.log, ig::recovery_parents(person.created.log),
                                       velkaron_crypto::sign::SigningKey::generate(), {}, std::nullopt, policy->id(),
                                       std::nullopt);
        ASSERT_TRUE(entry) << entry.error().message();
        recovery = entry->encode();
        recovery_id = entry->id();

        const std::array both{me.created.identity_key.public_key(), helper.created.identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(3), me.created.log, me.device.signing, both,
                                       rel::genesis_ops(me.id(), helper.id()), 1);
        ASSERT_TRUE(made);
        space.emplace(std::move(made->space));
        const std::array states{me.created.log.state(), helper.created.log.state()};
        space->set_identities(states);
    }
    // `count` carried nodes of bytes that are no entry, by the writer about `about`.
    void carry_junk(const Writer& by, const Key32& about, std::size_t count) {
        // Junk goes in writes of at most 128 nodes; 1,023 of them make seven full writes and one
        // of 127. They do not decode as entries but still use up the limit. The growing time
        // stamps keep the nodes in the order of the calls.
        constexpr std::size_t batch = 128;
        for (std::size_t done = 0; done < count; done += batch) {
            std::vector<velkaron_space::entry::SpaceOp> ops;
            for (std::size_t i = done; i < std::min(count, done + batch); ++i) ops.push_back(rel::create_carried(about, Bytes{1, 2}));
            ASSERT_TRUE(space->write(by.created.log, by.device.signing, std::move(ops), ++time));
        }
    }
    void carry_recovery(const Writer& by) {
        ASSERT_TRUE(space->write(by.created.log, by.device.signing, {rel::create_carried(person.id(), recovery)}, ++time));
    }
    std::optional<Key32> found() { return velkarond::guardians::relationship_recover(*space, helper.id(), person.id()); }

    Writer me, helper, person;
    std::optional<Space> space;
    Bytes recovery;
    Key32 recovery_id{};
    std::uint64_t time = 1;
};

TEST_F(GuardiansCarried, TheRecoveryIsFoundWithinTheFirst1024) {
    // 1,023 nodes come first, so the recovery is the 1,024th, the last one still looked at.
    carry_junk(helper, person.id(), velkarond::guardians::MAX_CARRIED - 1);
    carry_recovery(helper);
    // A failed ASSERT in the helpers returns only from the helper, so the test itself has to stop
    // here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(found(), recovery_id);
}

TEST_F(GuardiansCarried, TheRecoveryAfterTheFirst1024IsNotLookedAt) {
    carry_junk(helper, person.id(), velkarond::guardians::MAX_CARRIED);
    carry_recovery(helper);
    if (HasFatalFailure()) return;
    // Shows that the recovery, the 1,025th node, really is in the space, so the miss below comes
    // from the limit and not from a failed write.
    ASSERT_EQ(rel::carried(*space).size(), velkarond::guardians::MAX_CARRIED + 1);
    EXPECT_FALSE(found());
}

// The recovery is the 2,049th node overall but the first that is both by the helper and about the
// person, so the limit must count after that filter.
TEST_F(GuardiansCarried, NodesAboutOthersOrByOthersDoNotCount) {
    carry_junk(helper, me.id(), velkarond::guardians::MAX_CARRIED);
    carry_junk(me, person.id(), velkarond::guardians::MAX_CARRIED);
    carry_recovery(helper);
    if (HasFatalFailure()) return;
    EXPECT_EQ(found(), recovery_id);
    // One carried by someone else is not the helper's.
    EXPECT_FALSE(velkarond::guardians::relationship_recover(*space, me.id(), person.id()));
}

}  // namespace guardians_carried

}  // namespace
