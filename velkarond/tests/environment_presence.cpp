// The keeping pass, planned and on a hub: a first trusted contact, a
// refused one, one with a marker, a space already holding the secret, and
// secrets made on two devices at once; and the secret announced while a
// recovered contact's relationship waits for their new device's keep.

#include <gtest/gtest.h>

#include <fstream>

#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "platform/runtime.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/recovered_bob.hpp"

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

// ---- keeping passes on a hub ----

// A hub whose person knows Bob and Carol: their logs are here, and a
// relationship space with each is made on the hub.
class EnvironmentPresenceHub : public ::testing::Test {
  protected:
    struct Other {
        velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
        velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
        const Id& id() const { return created.log.id(); }
    };

    void SetUp() override {
        const auto config = loopback_config();
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        ASSERT_TRUE(velkarond::setup::install(paths, std::move(*prepared), config, "Ada"));
        std::filesystem::create_directories(paths.others());
        for (const Other* o : {&bob, &carol}) {
            std::ofstream out(paths.others() / velkaron_encoding::text::hex(o->id()), std::ios::binary);
            const auto bytes = framed(velkarond::core::log_bytes(o->created.log));
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        auto started = start_hub(runtime, paths, config);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        auto c = hub->core();
        me = c->identity->log.id();
        account = *c->account_id();
        auto with_bob = c->create_relationship(bob.id());
        auto with_carol = c->create_relationship(carol.id());
        ASSERT_TRUE(with_bob && with_carol);
        rb = with_bob->space;
        rc = with_carol->space;
    }
    void TearDown() override {
        stop_hub(hub, runtime);
    }

    void write(const Id& space, std::vector<velkarond::core::SpaceOp> ops) {
        auto written = hub->write_and_push(space, std::move(ops));
        ASSERT_TRUE(written) << written.error().message();
    }
    // This account's presence values in a relationship space.
    std::vector<Id> given_in(const Id& space) {
        auto c = hub->core();
        return velkaron_space::relationship::presence_of(c->holders.at(space).space->state(), me);
    }
    std::vector<std::pair<NodeId, Secret>> all_secrets() { return secrets(*hub->core()); }
    velkaron_space::entry::NodeId contact_of(const Id& who) {
        auto c = hub->core();
        for (const auto& r : c->contacts())
            if (r.identity == who) return r.node;
        return {};
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "presence-test"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    Other bob, carol;
    Id me{}, account{}, rb{}, rc{};
};

TEST_F(EnvironmentPresenceHub, FirstTrustedTwoSecretsAndARefusal) {
    // No trusted contact: no secret.
    velkarond::presence::keep(*hub);
    EXPECT_TRUE(all_secrets().empty());

    // Bob trusted; Carol's only node carries a marker (field 13): not trusted.
    const Id marker{9};
    write(account, {velkaron_space::account::create_contact(bob.id(), "Bob", rb, true, true),
                    velkaron_space::account::create_contact_for(carol.id(), "Carol", std::nullopt, rc, true, true,
                                                                std::nullopt, marker)});
    {
        const auto contacts = by_identity(*hub->core());
        EXPECT_TRUE(contacts.at(bob.id()).trusted);
        EXPECT_FALSE(contacts.at(carol.id()).trusted);
        EXPECT_EQ(contacts.at(bob.id()).spaces, std::vector<Id>{rb});
    }
    velkarond::presence::keep(*hub);
    auto made = all_secrets();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(given_in(rb), std::vector<Id>{made[0].second});
    EXPECT_TRUE(given_in(rc).empty());
    EXPECT_EQ(advertised(*hub->core()), made[0].second);
    const auto entries = [&](const Id& space) { return hub->core()->holders.at(space).space->graph().size(); };
    const auto quiet = entries(rb);
    velkarond::presence::keep(*hub);
    EXPECT_EQ(entries(rb), quiet);  // already holds exactly the secret: no write

    // A second secret made on another device at about the same time: both
    // listed, the smaller node id current, and that one given.
    Secret other{};
    other.fill(0x5A);
    write(account, {velkarond::core::create_secret("presence", other)});
    const auto both = all_secrets();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_LT(both[0].first, both[1].first);
    EXPECT_EQ(current(*hub->core()), both[0].second);
    velkarond::presence::keep(*hub);
    EXPECT_EQ(all_secrets(), both);
    EXPECT_EQ(given_in(rb), std::vector<Id>{both[0].second});

    // Bob refused: a new secret replaces both, and Bob's space loses it.
    write(account, {velkarond::core::SpaceOp::set(contact_of(bob.id()), 8,
                                                  velkaron_encoding::value::Value(std::uint64_t{1}))});
    velkarond::presence::keep(*hub);
    const auto renewed = all_secrets();
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_NE(renewed[0].second, both[0].second);
    EXPECT_NE(renewed[0].second, both[1].second);
    EXPECT_TRUE(given_in(rb).empty());
    EXPECT_FALSE(advertised(*hub->core()));
}

// ---- while a contact's relationship waits for their new device's keep ----

// Once a recovery removed the device of Bob's that began the relationship,
// nothing in it counts here until his new device keeps it, yet what this
// account gave there still counts for its announcements: the new device,
// which holds it, finds this one on a local network and brings the keep.
// Nothing of the lost device's is recognised meanwhile.
namespace presence_recovered {

class PresenceRecovered : public RecoveredBob {
  protected:
    // Bob began the relationship from his first device; this account gave
    // its secret there, and Bob gave his own.
    void SetUp() override {
        add_kept();
        write(account_space, me, {core::create_secret("presence", ours)});
        know(rel, {&me, &bob});
        write(rel, me, {relationship::set_presence(me.id(), ours)});
        write(rel, bob, {relationship::set_presence(bob.id(), bobs)});
        add_contact(bob, rel.id());
    }
    std::optional<Secret> announced() { return velkarond::presence::advertised(with({&rel}, {&bob})); }
    // Whether the relationship's start waits for a keep here.
    bool waits() {
        const core::Core c = with({&rel}, {&bob});
        return c.holders.at(rel.id()).space->validity().pending.contains(rel.id());
    }
    std::vector<std::pair<core::Id, Secret>> recognised() {
        return velkarond::presence::of_contacts(with({&rel}, {&bob}));
    }

    const Secret ours = secret(0x0C);
    const Secret bobs = secret(0x0B);
    Written rel = relationship_of(bob, me);
};

TEST_F(PresenceRecovered, WhatWasGivenStillCountsWhileTheRelationshipWaits) {
    ASSERT_EQ(announced(), ours);
    ASSERT_EQ(recognised(), (std::vector<std::pair<core::Id, Secret>>{{bob.id(), bobs}}));
    recover_bob();
    ASSERT_TRUE(waits()) << "the relationship waits for Bob's keep";
    EXPECT_EQ(announced(), ours);
    // What Bob's lost device gave stays set aside: its tags are not known.
    EXPECT_TRUE(recognised().empty());
}

TEST_F(PresenceRecovered, NotWhatWasTakenBackThere) {
    // Taken back before the recovery: nothing to show for.
    write(rel, me, {relationship::set_presence(me.id(), std::nullopt)});
    recover_bob();
    EXPECT_EQ(announced(), std::nullopt);
}

TEST_F(PresenceRecovered, NotWhenTheDeviceWasRemovedWithoutARecovery) {
    ASSERT_TRUE(bob.created.log.remove_key(bob.created.phrase.root_signing_key(), bob.device.signing.public_key()));
    ASSERT_TRUE(waits());
    EXPECT_EQ(announced(), std::nullopt);
}

}  // namespace presence_recovered

}  // namespace
