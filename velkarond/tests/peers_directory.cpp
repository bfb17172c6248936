// The peer directory the link asks: own devices before contacts' devices,
// the first contact that lists a key, each person accepted with its own
// device key, keys without a link key unknown, and whole replacement.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "velkarond/peers/directory.hpp"
#include "velkarond/tests/test_keys.hpp"

namespace {

using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_identity::log::IdentityState;
using velkaron_identity::log::KeyInfo;
using velkarond::directory::Directory;
using velkarond::directory::IdentityRef;
using velkarond::directory::Key32;

Key32 x_of(const HybridPublicKey& link) {
    Key32 out{};
    std::copy(link.x25519().begin(), link.x25519().end(), out.begin());
    return out;
}

// An identity state with the given devices (device key, optional link key).
IdentityRef person_log(
    std::uint8_t id, std::vector<std::pair<std::uint8_t, std::optional<HybridPublicKey>>> devices) {
    auto state = std::make_shared<IdentityState>();
    state->identity.fill(id);
    for (auto& [device, link] : devices) {
        KeyInfo info;
        info.key.fill(device);
        info.link = std::move(link);
        info.power = 1;
        state->keys.emplace(info.key, std::move(info));
    }
    return state;
}

class PeersDirectory : public ::testing::Test {
  protected:
    HybridPublicKey own_link = HybridKeyPair::generate().public_key();
    HybridPublicKey shared = HybridKeyPair::generate().public_key();
    HybridPublicKey lone = HybridKeyPair::generate().public_key();
    Directory directory;
};

TEST_F(PeersDirectory, AnswersFromOwnDevicesFirstThenTheFirstContact) {
    // Nothing is known by default.
    EXPECT_FALSE(directory.link_key(x_of(own_link)));
    EXPECT_FALSE(directory.verify_device(filled(1), filled(11), x_of(own_link)));

    // The own device and one of the first contact share an X25519 key with
    // another contact; the second contact lists `shared` too.
    const IdentityRef me = person_log(1, {{11, own_link}, {12, std::nullopt}});
    const std::vector<IdentityRef> contacts = {person_log(2, {{21, shared}, {22, lone}}),
                                               person_log(3, {{31, shared}}),
                                               person_log(4, {{41, own_link}})};
    directory.update(me, contacts);

    EXPECT_EQ(directory.link_key(x_of(own_link)), own_link);
    EXPECT_EQ(directory.link_key(x_of(shared)), shared);
    EXPECT_EQ(directory.link_key(x_of(lone)), lone);

    struct Case {
        std::uint8_t person, device;
        const HybridPublicKey* link;
        bool want;
    };
    const std::vector<Case> cases = {
        {1, 11, &own_link, true},
        {1, 12, &own_link, false},  // a key without a link key
        {1, 21, &shared, false},
        {2, 21, &shared, true},
        {3, 31, &shared, true},  // each person with its own device key
        {3, 21, &shared, false},
        {2, 31, &shared, false},
        {2, 22, &lone, true},
        {4, 41, &own_link, true},  // an own entry of another device key falls through
        {2, 22, &own_link, false},
        {9, 11, &own_link, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.person) << "/" << int(c.device));
        EXPECT_EQ(directory.verify_device(filled(c.person), filled(c.device), x_of(*c.link)), c.want);
    }
}

TEST_F(PeersDirectory, UpdatesReplaceTheWholeContent) {
    directory.update(person_log(1, {{11, own_link}}),
                     std::vector<IdentityRef>{person_log(2, {{21, lone}})});
    // Without an identity only contacts' devices are known.
    directory.update(nullptr, std::vector<IdentityRef>{person_log(2, {{21, shared}})});
    EXPECT_FALSE(directory.link_key(x_of(own_link)));
    EXPECT_FALSE(directory.link_key(x_of(lone)));
    EXPECT_FALSE(directory.verify_device(filled(1), filled(11), x_of(own_link)));
    EXPECT_TRUE(directory.verify_device(filled(2), filled(21), x_of(shared)));

    // Right after joining: own devices, no contacts until the next update.
    directory.update(person_log(1, {{11, own_link}, {13, lone}}), {});
    EXPECT_FALSE(directory.link_key(x_of(shared)));
    EXPECT_EQ(directory.link_key(x_of(lone)), lone);
    EXPECT_TRUE(directory.verify_device(filled(1), filled(13), x_of(lone)));

    // Two own keys with one link key: the later one in key order stands.
    directory.update(person_log(1, {{11, own_link}, {14, own_link}}), {});
    EXPECT_FALSE(directory.verify_device(filled(1), filled(11), x_of(own_link)));
    EXPECT_TRUE(directory.verify_device(filled(1), filled(14), x_of(own_link)));
}

}  // namespace
