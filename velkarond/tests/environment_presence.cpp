// The keeping pass's plan: a first trusted contact, a refused one, a space
// already holding the secret, and secrets made on two devices at once.

#include <gtest/gtest.h>

#include "velkarond/environment/presence.hpp"

namespace {

using namespace velkarond::presence;

Id id(std::uint8_t b) {
    Id out{};
    out[0] = b;
    return out;
}
Secret secret(std::uint8_t b) {
    Secret out{};
    out.fill(b);
    return out;
}
NodeId node(std::uint8_t b) {
    NodeId out{};
    out[0] = b;
    return out;
}

const auto fresh = [] { return secret(0xEE); };

TEST(EnvironmentPresencePlan, Cases) {
    const Id alice = id(1), bob = id(2);
    const Id ra = id(0xA1), rb = id(0xB1);
    const std::map<Id, Contact> both = {{alice, {true, {ra}}}, {bob, {true, {rb}}}};

    // No trusted contact and no secret: nothing.
    EXPECT_EQ(plan({}, {{alice, {false, {ra}}}}, {{ra, {{}, true}}}, fresh), Due{});
    EXPECT_EQ(plan({}, {}, {}, fresh), Due{});

    // The first trusted contact: a new secret, then given.
    const auto first = plan({}, {{alice, {true, {ra}}}}, {{ra, {{}, true}}}, fresh);
    EXPECT_EQ(first.new_secret, secret(0xEE));
    EXPECT_TRUE(first.replaces.empty());
    EXPECT_EQ(first.give, (std::vector<std::pair<Id, Secret>>{{ra, secret(0xEE)}}));

    // A space holding exactly the current secret gets no write; one holding
    // an older value as well gets it again.
    const std::vector<std::pair<NodeId, Secret>> one = {{node(1), secret(7)}};
    const auto quiet = plan(one, both, {{ra, {{secret(7)}, true}}, {rb, {{secret(7), secret(3)}, true}}}, fresh);
    EXPECT_FALSE(quiet.new_secret);
    EXPECT_EQ(quiet.give, (std::vector<std::pair<Id, Secret>>{{rb, secret(7)}}));

    // Bob refused: a new secret replacing the old, given to Alice, taken back from Bob.
    const std::map<Id, Contact> refused = {{alice, {true, {ra}}}, {bob, {false, {rb}}}};
    const auto renewed = plan(one, refused, {{ra, {{secret(7)}, true}}, {rb, {{secret(7)}, true}}}, fresh);
    EXPECT_EQ(renewed.new_secret, secret(0xEE));
    EXPECT_EQ(renewed.replaces, (std::vector<NodeId>{node(1)}));
    EXPECT_EQ(renewed.take_back, (std::vector<Id>{rb}));
    EXPECT_EQ(renewed.give, (std::vector<std::pair<Id, Secret>>{{ra, secret(0xEE)}}));

    // Bob's space ended: renewed anyway, nothing taken back there; once the
    // account no longer holds that value, no renewal again.
    const auto ended = plan(one, refused, {{ra, {{secret(7)}, true}}, {rb, {{secret(7)}, false}}}, fresh);
    EXPECT_TRUE(ended.new_secret);
    EXPECT_TRUE(ended.take_back.empty());
    const auto after = plan({{node(2), secret(0xEE)}}, refused,
                            {{ra, {{secret(0xEE)}, true}}, {rb, {{secret(7)}, false}}}, fresh);
    EXPECT_EQ(after, Due{});

    // Unheld spaces are left alone; inactive trusted ones are not written.
    EXPECT_EQ(plan(one, both, {{ra, {{}, false}}}, fresh), Due{});
}

}  // namespace
