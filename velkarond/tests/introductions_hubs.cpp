// Introductions between three people's running hubs on 127.0.0.1, their
// contacts made by real exchanges: Ann knows Ben and Cat, who do not know
// each other. Ann introduces them, or Ben asks Ann, an admin of a group
// all three are in, for Cat; the services of the hubs carry each step on.

#include <gtest/gtest.h>

#include "interface/reference.hpp"
#include "velkarond/contacts/introductions.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/contact_people.hpp"

namespace introductions_hubs_test {

using namespace std::chrono_literals;
namespace account = velkaron_space::account;
namespace contacts = velkarond::contacts;
namespace intro = velkarond::introductions;
using contact_people::Person;
using own_devices::until;
using velkaron_interface::Ref;
using velkarond::daemon::Key32;

// Runs three hubs at once. SetUp starts them and joins Ann to Ben and to Cat, so each test begins
// with Ben and Cat unknown to each other. The tests make single calls and then wait with until(),
// because the steps between hubs happen in the background.
class IntroductionsHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before a hub starts. pace() is reached without the fixture, so the value outlasts a
        // test; TearDown puts 1000 back for the tests that follow.
        contacts::pace().per_mille.store(400);
        for (auto* p : {&ann, &ben, &cat}) {
            p->start();
            // A failed ASSERT inside start() would leave only start(), so SetUp has to look for
            // the failure itself and stop.
            if (HasFatalFailure()) return;
        }
        for (auto* p : {&ben, &cat}) {
            // Both helpers give back a reason on failure and nothing on success, hence
            // ASSERT_FALSE.
            const auto failed = contact_people::befriend(ann, *p);
            ASSERT_FALSE(failed) << *failed;
            const auto apart = contact_people::in_touch(ann, *p);
            ASSERT_FALSE(apart) << *apart;
        }
    }
    void TearDown() override { contacts::pace().per_mille.store(1000); }

    static Ref id_of(const Key32& id) { return Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())}; }
    static Ref id_of(const velkaron_space::entry::NodeId& id) {
        return Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())};
    }
    // Returns a copy, since the list from contacts() is gone when the loop ends.
    static std::optional<account::ContactRecord> record_of(Person& p, const Key32& id) {
        for (auto& c : p.contacts())
            if (c.identity == id) return c;
        return std::nullopt;
    }
    // What a pass on the person's hub would do now.
    static intro::Pass plan_on(Person& p) {
        const auto records = p.contacts();
        auto core = p.hub()->core();
        return intro::plan(p.id, records,
                           [&](const Key32& id) { return velkarond::core::open_in(core->holders, id); });
    }
    // A later pass on any hub writes and takes up nothing.
    void settled() {
        // Had a step been left half done, or had one pass's write called for yet another, one of
        // the hubs would still have something to do here.
        for (auto* p : {&ann, &ben, &cat}) {
            const auto pass = plan_on(*p);
            EXPECT_TRUE(pass.writes.empty()) << p->name;
            EXPECT_TRUE(pass.uses.empty()) << p->name;
        }
    }
    // Ben and Cat are contacts, each met "introduced" by Ann.
    void introduced(const std::optional<Key32>& group) {
        // The two hubs store their records separately, so both are awaited. The check also guards
        // the dereferences below.
        ASSERT_TRUE(until([&] { return record_of(ben, cat.id) && record_of(cat, ben.id); }, 30s));
        // `by` is Ann on both sides. `group` is empty for a direct introduction and the group's id
        // when Ben asked through one.
        const account::Met met{.how = 3, .by = ann.id, .group = group};
        EXPECT_EQ(record_of(ben, cat.id)->met, met);
        EXPECT_EQ(record_of(cat, ben.id)->met, met);
        // Equal ids show that both ended up in one shared relationship, not in two made side by
        // side.
        EXPECT_EQ(record_of(ben, cat.id)->relationship, record_of(cat, ben.id)->relationship);
    }
    static std::vector<velkaron_interface::table::Introduction> rows(Person& p, std::string_view kind) {
        auto all = intro::list(*p.hub());
        std::erase_if(all, [&](const auto& row) { return row.kind != kind; });
        return all;
    }

    Person ann{"Ann", "intro-ann"};
    Person ben{"Ben", "intro-ben"};
    Person cat{"Cat", "intro-cat"};
};

TEST_F(IntroductionsHubs, AnnIntroducesBenToCat) {
    ASSERT_TRUE(intro::introduce(*ann.hub(), id_of(ben.id), id_of(cat.id), "you both climb"));
    ASSERT_TRUE(until([&] { return rows(cat, "meet").size() == 1; }));
    const auto meet = rows(cat, "meet")[0];
    EXPECT_EQ(meet.name, "Ben");
    EXPECT_EQ(meet.note, "you both climb");
    EXPECT_FALSE(meet.group);
    // accept() yields a task, so it is run on the hub's runtime and waited for. Its result has two
    // layers: the outer one holds the error, the inner one the new contact, which is empty when
    // accepting only sent off an invitation.
    auto answered = cat.hub()->runtime.block_on(intro::accept(cat.hub(), id_of(meet.id)));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_FALSE(*answered) << "Cat answered with an invitation of their own";
    // Having answered, Cat has nothing left to decide, although Ben is not yet a contact.
    EXPECT_TRUE(intro::list(*cat.hub()).empty());

    // Ann's service passes Cat's invitation on to Ben.
    ASSERT_TRUE(until([&] { return rows(ben, "introduced").size() == 1; }, 30s));
    const auto offered = rows(ben, "introduced")[0];
    EXPECT_EQ(offered.name, "Cat");
    // Ben's row already carries Cat's invitation, so this accept gives a contact at once, unlike
    // Cat's.
    auto taken = ben.hub()->runtime.block_on(intro::accept(ben.hub(), id_of(offered.id)));
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(*taken);
    EXPECT_EQ((*taken)->name, "Cat");
    introduced(std::nullopt);
    // The row may outlast the new contact record a little, so its removal is awaited.
    EXPECT_TRUE(until([&] { return intro::list(*ben.hub()).empty(); }));
    settled();
}

TEST_F(IntroductionsHubs, BenAsksAnAdminOfTheirGroupForCat) {
    // Ann's group with Ben and Cat as members; Ben holds it too.
    Key32 group{};
    {
        const velkarond::core::GroupMember members[] = {{ben.id, "Ben"}, {cat.id, "Cat"}};
        // The inner block ends `core` before bump() and the calls that follow.
        auto core = ann.hub()->core();
        auto made = core->create_group_with("Climbers", "Ann", members, false);
        ASSERT_TRUE(made) << made.error().message();
        group = *made;
        // The group's id also names its first entry. Handing that entry to Ben's hub directly lets
        // the calls below find the group there without waiting for an exchange.
        auto genesis = core->holders.at(group).space->sealed(group);
        ASSERT_TRUE(genesis);
        auto taken = ben.hub()->core()->ingest_space(group, {{genesis->encode()}});
        ASSERT_TRUE(taken) << taken.error().message();
    }
    ann.hub()->bump();
    ASSERT_EQ(intro::group_name(*ben.hub(), group), "Climbers");
    EXPECT_EQ(intro::ask_in_group(*ben.hub(), Ref::Name{"Climbers"}, Ref::Name{"cat"}, std::nullopt).error().message(),
              "nobody in it is called \"cat\"")
        << "member names are compared exactly";
    auto asked = intro::ask_in_group(*ben.hub(), Ref::Name{"Climbers"}, Ref::Name{"Cat"}, "hello");
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(*asked, intro::Asked::now);
    // The first ask stands, so a repeat is reported as `already`.
    EXPECT_EQ(intro::ask_in_group(*ben.hub(), Ref::Name{"Climbers"}, Ref::Name{"Cat"}, std::nullopt),
              intro::Asked::already);

    // Ann's pass forwards the ask; Cat answers it.
    ASSERT_TRUE(until([&] { return rows(cat, "meet").size() == 1; }, 30s));
    const auto meet = rows(cat, "meet")[0];
    EXPECT_EQ(meet.name, "Ben");
    EXPECT_EQ(meet.note, "hello");
    auto answered = cat.hub()->runtime.block_on(intro::accept(cat.hub(), id_of(meet.id)));
    ASSERT_TRUE(answered) << answered.error().message();
    // Ann passes the answer back and Ben's pass takes it up unasked.
    introduced(group);
    EXPECT_TRUE(intro::list(*ben.hub()).empty());
    settled();
}

TEST_F(IntroductionsHubs, RefusalsWriteNoIntroduction) {
    // Success becomes an empty text, so an introduction that goes through by mistake shows up as a
    // mismatch.
    const auto fails = [](const std::expected<void, velkarond::Error>& r) {
        return r ? std::string() : r.error().message();
    };
    // "ben" finds the contact Ben, so contact names match without regard to case, unlike member
    // names in a group. Both references then lead to one identity.
    EXPECT_EQ(fails(intro::introduce(*ann.hub(), id_of(ben.id), Ref::Name{"ben"}, std::nullopt)),
              "that is one person");
    EXPECT_EQ(fails(intro::introduce(*ann.hub(), Ref::Name{"Dan"}, id_of(cat.id), std::nullopt)),
              "no contact called \"Dan\"");
    // Ben does not know Cat. A contact looked for by id is quoted in the message as the hex of
    // that id.
    EXPECT_EQ(fails(intro::introduce(*ben.hub(), id_of(ann.id), id_of(cat.id), std::nullopt)),
              "no contact called \"" + velkaron_interface::hex(cat.id) + "\"");
    EXPECT_EQ(fails(intro::decline(*cat.hub(), Ref::Name{std::string(32, '0')})), "there is no such introduction");
    EXPECT_EQ(intro::find(*cat.hub(), Ref::Hex{"00"}).error().message(), "there is no such introduction");
    // No group is made in this test, so the name matches none.
    EXPECT_EQ(intro::ask_in_group(*ben.hub(), Ref::Name{"Climbers"}, Ref::Name{"Cat"}, std::nullopt).error().message(),
              "there is no one group \"Climbers\"");
    EXPECT_FALSE(intro::group_name(*ben.hub(), Key32{1}));
    for (auto* p : {&ann, &ben, &cat}) {
        auto core = p->hub()->core();
        for (const auto& [id, holder] : core->holders) {
            // A holder may have no space, so that is tested first. Going through each hub's spaces
            // shows that a refusal left nothing behind, even in a space the refused call did not
            // name.
            if (holder.space) EXPECT_TRUE(velkaron_space::relationship::introductions(*holder.space).empty());
        }
    }
}

}  // namespace introductions_hubs_test
