// A guardian persona's own instance, started inside Alice's hub as guarding
// starts one, owns a group with Alice in it: asked to take her out or lower
// her role it hands nothing on, and it still raises her.

#include <gtest/gtest.h>

#include <memory>

#include "interface/table/requests.hpp"
#include "velkarond/control/group_handlers.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/contact_people.hpp"

namespace control_groups_persona_test {

namespace table = velkaron_interface::table;
using contact_people::Person;
using velkarond::control::typed::Handler;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Reference = velkaron_interface::typed::Reference;
using Bytes = std::vector<std::uint8_t>;

class ControlGroupsPersona : public ::testing::Test {
  protected:
    void SetUp() override {
        alice.start();
        if (HasFatalFailure()) return;
        auto made = velkarond::helper::make_persona(*alice.hub());
        ASSERT_TRUE(made) << made.error().message();
        persona_id = made->id;
        auto started = alice.hub()->runtime.block_on(velkarond::helper::start_persona(alice.hub(), persona_id));
        ASSERT_TRUE(started) << started.error().message();
        persona = *started;
        ASSERT_TRUE(persona->hub->config()->this_run.persona) << "started as a persona's service";
    }
    void TearDown() override {
        persona.reset();
        if (alice.hub()) alice.hub()->runtime.block_on(velkarond::helper::stop_all(alice.hub()));
    }

    Daemon& instance() { return *persona->hub; }

    // The persona's group Walk, with Alice a member: her log is taken in
    // first, as a contact's would be.
    Key32 walk_with_alice() {
        const auto log = velkarond::core::log_bytes(alice.hub()->core()->identity->log);
        auto core = instance().core();
        auto taken = core->ingest_other(alice.id, log);
        EXPECT_TRUE(taken) << taken.error().message();
        const std::vector<velkarond::core::GroupMember> members{{alice.id, "Alice"}};
        auto made = core->create_group_with("Walk", "Guardian", members, false);
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : Key32{};
    }
    std::optional<std::uint64_t> role_of_alice(const Key32& group) {
        auto core = instance().core();
        const auto* space = velkarond::core::open_in(core->holders, group);
        return space ? space->role_of(alice.id) : std::nullopt;
    }
    // A request answered on the instance's own runtime: "done" or the refusal.
    template <class A>
    std::string answered(A args) {
        auto got = instance().runtime.block_on(Handler<A>::answer(std::move(args), persona->hub));
        return got ? std::string("done") : got.error().message;
    }

    Person alice{"Alice", "cp-alice"};
    Key32 persona_id{};
    std::shared_ptr<velkarond::helper::Helper> persona;
};

TEST_F(ControlGroupsPersona, RefusesRemovingAndLoweringAndRaises) {
    const Key32 walk = walk_with_alice();
    if (HasFailure()) return;
    ASSERT_EQ(role_of_alice(walk), 1u);
    const auto entries = [&] {
        auto core = instance().core();
        return velkarond::core::open_in(core->holders, walk)->sealed_entries().forms.size();
    };
    const auto before = entries();
    const auto alice_ref = Reference::id(Bytes(alice.id.begin(), alice.id.end()));
    const auto walk_ref = Reference::id(Bytes(walk.begin(), walk.end()));

    table::GroupRoleArgs role;
    role.group = walk_ref;
    role.who = alice_ref;
    role.role = "admin";
    EXPECT_EQ(answered(role), "done");
    EXPECT_EQ(role_of_alice(walk), 2u);
    EXPECT_EQ(entries(), before + 1) << "one add, in the same group";

    role.role = "reader";
    EXPECT_EQ(answered(role), "a persona's service succeeds nothing");
    table::GroupRemoveArgs remove;
    remove.group = walk_ref;
    remove.who = alice_ref;
    EXPECT_EQ(answered(remove), "a persona's service succeeds nothing");

    // Nothing was handed on: Walk is still the end of its chain, as it was.
    auto core = instance().core();
    EXPECT_EQ(core->current(walk), walk);
    const auto* space = velkarond::core::open_in(core->holders, walk);
    ASSERT_NE(space, nullptr);
    EXPECT_FALSE(space->successor());
    EXPECT_EQ(space->sealed_entries().forms.size(), before + 1);
    EXPECT_EQ(space->role_of(alice.id), 2u);
}

}  // namespace control_groups_persona_test
