// Naming as many guardians as a policy holds: 33 trusted contacts, each
// with a persona ready, pass the naming's own checks and are refused by the
// identity log; 32 are named.

#include <gtest/gtest.h>

#include <array>

#include "identity/guardians.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/tests/guardian_people.hpp"

namespace {

namespace guardians_many {

using namespace guardian_people;
namespace guardians = velkarond::guardians;
using velkaron_interface::Ref;

// Builds alice's side of 33 accepted guardians without running 33 hubs: identities, shared spaces
// and the account are made in memory, laid out under paths, and a single hub is then started on
// them. All files must be in place before start_hub, as the hub is what reads them.
class GuardiansMany : public ::testing::Test {
  protected:
    static constexpr std::size_t CONTACTS = 33;

    void SetUp() override {
        // The device key is created at the path the hub loads it from, and the identity is made
        // with that same key, so the started hub is a device of this identity.
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        ASSERT_TRUE(keys);
        auto made = IdentityLog::create(keys->device);
        ASSERT_TRUE(made);
        me.emplace(std::move(*made));
        std::vector<std::tuple<Key32, std::string, Key32>> named;
        std::vector<Laid> relationships;
        std::vector<Created> contacts;
        for (std::size_t i = 0; i < CONTACTS; ++i) {
            // The contact's device keys are kept because they sign its acceptance below. The
            // persona's keys can go, as just its log is used.
            const auto device = velkaron_identity::log::DeviceKeys::generate();
            auto contact = IdentityLog::create(device);
            auto persona = IdentityLog::create(velkaron_identity::log::DeviceKeys::generate());
            ASSERT_TRUE(contact && persona);
            const std::vector both{me->identity_key.public_key(), contact->identity_key.public_key()};
            auto rel = Space::create_with(velkaron_space::entry::NodeKind::uint(3), me->log, keys->device.signing, both,
                                          velkaron_space::relationship::genesis_ops(me->log.id(), contact->log.id()), 1);
            ASSERT_TRUE(rel);
            // Taken before the acceptance is written, so that entry is appended to laid.entries by
            // hand further down; without that the hub would load a space with no persona in it.
            Laid laid = lay(*rel);
            const std::array states{me->log.state(), contact->log.state()};
            rel->space.set_identities(states);
            // The contact accepted: its persona node in their space.
            const auto entries = velkarond::core::log_bytes(persona->log);
            auto accepted = rel->space.write(contact->log, device.signing,
                                             {velkaron_space::relationship::create_guardian_persona(persona->log.id(), entries)}, 2);
            ASSERT_TRUE(accepted) << accepted.error().message();
            laid.entries.push_back(accepted->encode());
            // Names count from 1, so i = 0 gives c1 and the last is c33; first() builds its
            // references in the same way.
            named.emplace_back(contact->log.id(), "c" + std::to_string(i + 1), laid.id);
            relationships.push_back(std::move(laid));
            contacts.push_back(std::move(*contact));
        }
        const Laid account = account_naming(*me, keys->device, named);
        account_id = account.id;
        // These hold pointers into contacts and relationships, so they are filled after both
        // vectors have stopped growing; a later push_back could leave them dangling.
        std::vector<const IdentityLog*> logs;
        std::vector<const Laid*> spaces{&account};
        for (std::size_t i = 0; i < CONTACTS; ++i) {
            logs.push_back(&contacts[i].log);
            spaces.push_back(&relationships[i]);
        }
        ASSERT_TRUE(lay_out(paths, me->log, logs, spaces));
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
    }
    void TearDown() override { stop_hub(hub, runtime); }

    static std::vector<Ref> first(std::size_t n) {
        std::vector<Ref> out;
        for (std::size_t i = 1; i <= n; ++i) out.emplace_back(Ref::Name{"c" + std::to_string(i)});
        return out;
    }

    TempDir dir;
    // Initialised from dir, which must therefore be declared above it.
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "many-guardians"};
    std::shared_ptr<Daemon> hub;
    std::optional<Created> me;
    Key32 account_id{};
};

// The refused attempt comes first, so that naming 32 afterwards also shows it left nothing in the
// way.
TEST_F(GuardiansMany, ThirtyThreeAreRefusedByTheLogAndThirtyTwoNamed) {
    const auto shown = guardians::show(*hub);
    ASSERT_TRUE(shown);
    // All 33 are ready, so the refusal below cannot come from a contact who has yet to accept.
    EXPECT_EQ(shown->ready.size(), CONTACTS);

    const auto log_heads = hub->core()->identity->log.heads();
    const auto account_heads = hub->core()->heads(account_id);
    auto all = guardians::set(*hub, first(CONTACTS), std::nullopt, 2, me->phrase.to_words());
    ASSERT_FALSE(all);
    EXPECT_EQ(velkarond::recovery::message(all.error()), "cannot name these guardians: between one and 32 guardians");
    EXPECT_EQ(hub->core()->identity->log.heads(), log_heads);
    // The limit is found by the identity log, after the naming's own checks. The account must be
    // unchanged as well, or a guardians node would stand there without a policy.
    EXPECT_EQ(hub->core()->heads(account_id), account_heads);

    auto most = guardians::set(*hub, first(32), std::nullopt, 2, me->phrase.to_words());
    ASSERT_TRUE(most) << velkarond::recovery::message(most.error());
    EXPECT_FALSE(most->pending);
    // With no threshold given, the smallest majority is taken: more than half of 32 is 17.
    EXPECT_EQ(most->threshold, 17u);
    auto core = hub->core();
    const auto policy = velkaron_identity::guardians::current_policy(core->identity->log);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->commitments.size(), 32u);
}

}  // namespace guardians_many

}  // namespace
