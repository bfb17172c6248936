// A group of three people: Ada (two devices) knows Bea and Cid (two
// devices), who do not know each other. Ada makes a group with Bea and
// adds Cid to it; they all write and every device shows it all; Ada
// lowers Bea's role and takes Cid out, each handing the group on, and
// what is written after reaches Ada's and Bea's devices and never Cid's.

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/groups.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

using namespace testbed;

using JourneyGroup = Bed;

// The role `d` shows for the member of that short id.
std::string role_of(const Device& d, const GroupId& g, const ShortId& who) {
    table::GroupMembersArgs args;
    args.group = ref_of(g);
    auto got = d.ask<table::GroupMembersReply>(args);
    if (!got) return {};
    for (const auto& m : got->members) {
        if (m.id == who) return m.role;
    }
    return {};
}

// Whether every device shows exactly these texts in the group.
bool all_show(const std::vector<const Device*>& all, const GroupId& g, const std::set<std::string>& want) {
    return std::ranges::all_of(all, [&](const Device* d) { return group_texts(*d, g) == want; });
}

// What each device shows of the group: its members, its entries, the
// other people's logs it holds and the texts.
std::string counts(const std::vector<const Device*>& all, const GroupId& g) {
    std::string out;
    for (const Device* d : all) {
        out += d->name() + ": members";
        table::GroupMembersArgs args;
        args.group = ref_of(g);
        if (auto got = d->ask<table::GroupMembersReply>(args)) {
            for (const auto& m : got->members) out += " " + m.name + "/" + m.role;
        }
        Heads inspection(*d);
        if (inspection.grant()) {
            table::InspectSpaceArgs one;
            one.token = *inspection.token();
            one.space = ref_of(g);
            if (auto got = d->ask<table::InspectSpaceReply>(one)) {
                out += "; sealed " + std::to_string(got->sealed) + " pending " + std::to_string(got->pending) +
                       " valid " + std::to_string(got->valid.value_or(0)) + " rejected " +
                       std::to_string(got->rejected.value_or(0));
                out += "; epochs";
                for (const auto& item : got->epochs.value_or(decltype(got->epochs)::value_type{})) {
                    const auto& e = item.record;
                    out += " " + std::to_string(e.entries) + (e.held ? "/held" : "/not held");
                    if (e.started_by) out += " by " + velkaron_encoding::text::hex(std::span(e.started_by->author).first(4));
                }
            }
            table::InspectArgs overview;
            overview.token = *inspection.token();
            if (auto got = d->ask<table::InspectReply>(overview)) {
                out += "; logs";
                for (const auto& o : got->others) out += " " + o.name.value_or("?") + "/" + std::to_string(o.entries);
            }
        }
        out += "; texts";
        for (const auto& t : group_texts(*d, g)) out += " \"" + t + "\"";
        out += "\n";
    }
    return out;
}

TEST_F(JourneyGroup, MadeJoinedAddedToTalkedInAndHandedOnWithoutTheOneTakenOut) {
    const int lan = lab.lan();
    auto& ada1 = device("ada1", lan);
    auto& ada2 = device("ada2", lan);
    auto& bea = device("bea", lan);
    auto& cid1 = device("cid1", lan);
    auto& cid2 = device("cid2", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&ada1, &ada2}, "Ada");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(bea, "Bea"), "");
    one_person({&cid1, &cid2}, "Cid");
    ASSERT_FALSE(HasFailure());
    auto with_bea = meet(ada1, "Ada", bea, "Bea");
    ASSERT_TRUE(with_bea) << with_bea.error();
    auto with_cid = meet(ada2, "Ada", cid1, "Cid");
    ASSERT_TRUE(with_cid) << with_cid.error();
    const ShortId bea_id = with_bea->first, cid_id = with_cid->first, ada_id = with_bea->second;
    // Both of Ada's devices know both, and hold what they share with each.
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(std::vector<const Device*>{&ada1, &ada2}, [&](const Device* d) {
            return talks_with(*d, bea_id) && talks_with(*d, cid_id);
        });
    }));

    // Ada makes the group with Bea, who is offered it and joins; then Ada
    // adds Cid, who is offered it on a device of his own and joins there.
    table::GroupCreateArgs create;
    create.name = "Walk";
    create.people = std::vector<Reference>{ref_of(bea_id)};
    auto made = ada1.ask<table::GroupCreateReply>(create);
    ASSERT_TRUE(made) << made.error();
    const GroupId walk = made->group;
    const auto join_on = [&](const Device& d) {
        ASSERT_TRUE(eventually([&] { return offered(d, walk); })) << d.name();
        auto got = join_group(d, walk);
        ASSERT_TRUE(got) << d.name() << ": " << got.error();
    };
    join_on(bea);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return joined(ada2, walk) && joined(bea, walk); }));
    table::GroupAddArgs add;
    add.group = ref_of(walk);
    add.people = std::vector<Reference>{ref_of(cid_id)};
    auto added = ada2.ask<table::Done>(add);
    ASSERT_TRUE(added) << added.error();
    join_on(cid2);
    ASSERT_FALSE(HasFailure());
    const std::vector<const Device*> everyone{&ada1, &ada2, &bea, &cid1, &cid2};
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(everyone, [&](const Device* d) { return joined(*d, walk); });
    }));

    // Each writes from a device of their own; every device shows it all.
    {
        auto said = say_in(ada2, walk, "Ada: Sunday?");
        ASSERT_TRUE(said) << said.error();
    }
    {
        auto said = say_in(bea, walk, "Bea: yes");
        ASSERT_TRUE(said) << said.error();
    }
    {
        auto said = say_in(cid1, walk, "Cid: me too");
        ASSERT_TRUE(said) << said.error();
    }
    const std::set<std::string> talk{"Ada: Sunday?", "Bea: yes", "Cid: me too"};
    ASSERT_TRUE(eventually([&] { return all_show(everyone, walk, talk); })) << counts(everyone, walk);

    // Bea made a reader: the group is handed on, everyone with it.
    table::GroupRoleArgs role;
    role.group = ref_of(walk);
    role.who = ref_of(bea_id);
    role.role = "reader";
    auto lowered = ada1.ask<table::GroupRoleReply>(role);
    ASSERT_TRUE(lowered) << lowered.error();
    ASSERT_TRUE(lowered->was);
    EXPECT_EQ(*lowered->was, walk);
    const GroupId second = lowered->group;
    ASSERT_NE(second, walk);
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(everyone, [&](const Device* d) { return joined(*d, second); });
    })) << "not every device followed the group to where it went\n"
        << counts(everyone, walk) << counts(everyone, second);
    EXPECT_TRUE(eventually([&] { return role_of(bea, second, bea_id) == "reader"; })) << role_of(bea, second, bea_id);
    EXPECT_EQ(role_of(ada2, second, ada_id), "owner");

    // Cid taken out: handed on again, without him.
    table::GroupRemoveArgs remove;
    remove.group = ref_of(second);
    remove.who = ref_of(cid_id);
    auto taken = ada2.ask<table::GroupRemoveReply>(remove);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->was, second);
    const GroupId third = taken->group;
    ASSERT_NE(third, second);
    const std::vector<const Device*> staying{&ada1, &ada2, &bea};
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(staying, [&](const Device* d) { return joined(*d, third); });
    }));

    // What Ada writes now reaches her devices and Bea's; Cid's devices do
    // not follow the group there and never show it.
    {
        auto said = say_in(ada1, third, "Ada: without Cid");
        ASSERT_TRUE(said) << said.error();
    }
    // The conversation goes on where the group went, what came before too.
    std::set<std::string> after = talk;
    after.insert("Ada: without Cid");
    EXPECT_TRUE(eventually([&] { return all_show(staying, third, after); })) << counts(staying, third);
    for (const Device* d : {&cid1, &cid2}) {
        EXPECT_FALSE(joined(*d, third)) << d->name();
        EXPECT_TRUE(group_texts(*d, third).empty()) << d->name();
        for (const GroupId& g : {walk, second}) {
            EXPECT_FALSE(group_texts(*d, g).contains("Ada: without Cid")) << d->name();
        }
    }
}

}  // namespace
