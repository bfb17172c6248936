#pragma once
// Two people on hubs of this process, alice (hub A) and bob (hub B), made
// contacts; bob becomes alice's guardian through a persona of his.

#include <gtest/gtest.h>

#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

class GuardingPeople : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        b = start(pb);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(connect(*a, *b));
    }
    void TearDown() override {
        if (b) runtime.handle().block_on(velkarond::helper::stop_all(b));
        PeopleHubs::TearDown();
    }

    static velkaron_interface::Ref someone() { return velkaron_interface::Ref::Name{"someone"}; }

    // Bob guards alice through a persona of his; the persona's id.
    Key32 bob_guards_alice() {
        namespace guardians = velkarond::guardians;
        auto accepted = runtime.handle().block_on(guardians::accept_role(b, someone()));
        if (!accepted) {
            ADD_FAILURE() << accepted.error().message();
            return {};
        }
        EXPECT_TRUE(within(20s, [&] {
            auto shown = guardians::show(*a);
            return shown && shown->ready == std::vector<std::string>{"someone"};
        }));
        auto named = guardians::set(*a, {someone()}, 1, 2, alice->phrase.to_words());
        EXPECT_TRUE(named) << (named ? "" : velkarond::recovery::message(named.error()));
        EXPECT_TRUE(within(30s, [&] { return guardians::guarded(*b).size() == 1; }));
        return accepted->persona;
    }
};

}  // namespace
