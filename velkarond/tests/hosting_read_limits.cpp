// What a contact writes into a relationship space is read within bounds:
// of 70 offers the latest 64 are rows, and of a hosting's 20 servings the
// first 16 in child order are read.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/host/hosting_records.hpp"

namespace {

namespace hosting_read_limits {

namespace hs = velkarond::hosting;
namespace rel = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;

struct Writer {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
};

class HostingReadLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::array both{ada.created.identity_key.public_key(), bob.created.identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(3), ada.created.log, ada.device.signing, both,
                                       rel::genesis_ops(ada.created.log.id(), bob.created.log.id()), 1);
        ASSERT_TRUE(made);
        space.emplace(std::move(made->space));
        const std::array states{ada.created.log.state(), bob.created.log.state()};
        space->set_identities(states);
    }
    // Bob offers with the given grants, one entry an offer.
    void offer(const std::vector<Bytes>& grants) {
        ASSERT_TRUE(space->write(bob.created.log, bob.device.signing, rel::create_host_offer(grants), ++time));
    }
    std::vector<hs::Row> rows() { return hs::rows_of(*space, bob.created.log.id(), space->id(), true); }

    Writer ada, bob;
    std::optional<Space> space;
    std::uint64_t time = 1;
};

TEST_F(HostingReadLimits, TheLatest64HostingsAreRead) {
    for (std::uint8_t i = 0; i < 70; ++i) {
        offer({Bytes{i}});
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(rel::hostings(*space).size(), 70u);
    const auto read = rows();
    ASSERT_EQ(read.size(), hs::bound::hostings);
    for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(read[i].hosting.servings.size(), 1u);
        EXPECT_EQ(read[i].hosting.servings[0].second, Bytes{static_cast<std::uint8_t>(i + 6)}) << i;
        EXPECT_EQ(read[i].person, bob.created.log.id());
        EXPECT_TRUE(read[i].connects);
    }
}

TEST_F(HostingReadLimits, The16FirstServingsOfAHostingAreRead) {
    std::vector<Bytes> grants;
    for (std::uint8_t i = 0; i < 20; ++i) grants.push_back(Bytes{i, i});
    offer(grants);
    if (HasFatalFailure()) return;
    const auto all = rel::hostings(*space).at(0).servings;
    ASSERT_EQ(all.size(), 20u);
    const auto read = rows();
    ASSERT_EQ(read.size(), 1u);
    // The first in child order.
    const decltype(all) first(all.begin(), all.begin() + hs::bound::grants);
    EXPECT_EQ(read[0].hosting.servings, first);
}

}  // namespace hosting_read_limits

}  // namespace
