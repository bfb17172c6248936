// Three people's hubs on 127.0.0.1, discovery, port mapping and update
// checks off, driven through their control sockets: Alice and Bob are
// contacts, and so are Bob and Carol; Bob makes the groups.

#include <gtest/gtest.h>

#include <set>

#include "encoding/value.hpp"
#include "space/account.hpp"
#include "space/grant.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/control_people.hpp"

namespace control_groups_hubs_test {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
using contact_people::Person;
using control_people::ask;
using control_people::ask_message;
using control_people::id_of;
using control_people::named;
using control_people::Refused;
using own_devices::until;
using velkarond::daemon::Key32;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Reference = velkaron_interface::typed::Reference;
using Bytes = std::vector<std::uint8_t>;

constexpr auto SYNCED = 30s;

class ControlGroupsHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        for (Person* p : {&alice, &bob, &carol}) {
            p->start();
            if (HasFatalFailure()) return;
        }
        for (auto [by, who] : {std::pair{&alice, &bob}, std::pair{&bob, &carol}}) {
            const auto made = contact_people::befriend(*by, *who);
            ASSERT_FALSE(made) << *made;
            const auto touching = contact_people::in_touch(*by, *who);
            ASSERT_FALSE(touching) << *touching;
        }
    }

    static table::GroupsReply groups_of(Person& p, table::GroupsArgs args = {}) {
        auto got = ask<table::GroupsReply>(p, args);
        EXPECT_TRUE(got) << got.error();
        return got ? *got : table::GroupsReply{};
    }
    // Every page, one after another; none when a page is refused.
    static std::optional<table::GroupsReply> all_pages(Person& p) {
        table::GroupsReply whole;
        table::GroupsArgs args;
        for (;;) {
            auto got = ask<table::GroupsReply>(p, args);
            if (!got) return std::nullopt;
            std::ranges::move(got->groups, std::back_inserter(whole.groups));
            std::ranges::move(got->offers, std::back_inserter(whole.offers));
            if (!got->more || !got->next) return whole;
            args.after = got->next;
        }
    }
    static bool offered(Person& p, const Key32& group) {
        const auto got = all_pages(p);
        return got && std::ranges::any_of(got->offers, [&](const table::Offer& o) { return o.group == group; });
    }
    static bool in_groups(Person& p, const Key32& group) {
        const auto got = all_pages(p);
        return got && std::ranges::any_of(got->groups, [&](const table::Group& g) { return g.group == group; });
    }
    static std::vector<table::Member> members_of(Person& p, const Key32& group) {
        table::GroupMembersArgs args;
        args.group = id_of(group);
        auto got = ask<table::GroupMembersReply>(p, args);
        return got ? got->members : std::vector<table::Member>{};
    }
    template <class A>
    static std::string refusal(Person& p, const A& args) {
        auto got = ask<table::Done>(p, args);
        return got ? std::string("done") : got.error().text;
    }

    // Bob makes a group with the people named, as a client does.
    Key32 make(std::string name, std::vector<Reference> people) {
        table::GroupCreateArgs args;
        args.name = std::move(name);
        args.people = std::move(people);
        auto made = ask<table::GroupCreateReply>(bob, args);
        EXPECT_TRUE(made) << made.error();
        return made ? made->group : Key32{};
    }
    void join(Person& p, const Key32& group) {
        ASSERT_TRUE(until([&] { return offered(p, group); }, SYNCED)) << p.name;
        table::GroupJoinArgs args;
        args.group = id_of(group);
        args.reach = false;
        auto joined = ask<table::GroupJoinReply>(p, args);
        ASSERT_TRUE(joined) << joined.error();
        EXPECT_EQ(joined->group, group);
    }
    // Walk with Alice and Carol, both joined.
    Key32 walk_joined() {
        const Key32 walk = make("Walk", {id_of(alice.id), id_of(carol.id)});
        join(alice, walk);
        join(carol, walk);
        return walk;
    }
    // The refusal of a request, or {0, "done"}.
    template <class R, class A>
    static Refused refused(Person& p, const A& args) {
        auto got = ask<R>(p, args);
        return got ? Refused{0, "done"} : got.error();
    }
    static std::optional<std::uint64_t> role_in(Person& p, const Key32& group, const Key32& who) {
        auto core = p.hub()->core();
        const auto* space = velkarond::core::open_in(core->holders, group);
        return space ? space->role_of(who) : std::nullopt;
    }

    Person alice{"Alice", "cg-alice"};
    Person bob{"Bob", "cg-bob"};
    Person carol{"Carol", "cg-carol"};
};

TEST_F(ControlGroupsHubs, MadeOfferedJoinedDeclinedAddedListedAndSet) {
    // `history` is a retired field: read past, as if it were not there.
    const auto message = Record()
                             .with(0, 71u)
                             .with(1, "  Walk ")
                             .with(2, Value::list({Value(alice.id)}))
                             .with(4, true)
                             .encode();
    auto made = ask_message<table::GroupCreateReply>(bob, "group-create", message);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->name, "Walk");
    const Key32 walk = made->group;
    ASSERT_TRUE(until([&] { return offered(alice, walk); }, SYNCED));
    const auto offer = groups_of(alice).offers.at(0);
    EXPECT_EQ(offer.name, "Walk");
    EXPECT_EQ(offer.from, "Bob");
    EXPECT_EQ(offer.members, 2u);
    EXPECT_FALSE(offered(carol, walk));

    table::GroupJoinArgs joining;
    joining.group = named("Walk");
    joining.reach = false;
    auto joined = ask<table::GroupJoinReply>(alice, joining);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->group, walk);
    EXPECT_EQ(joined->name, std::optional<std::string>("Walk"));
    EXPECT_EQ(joined->shared, false);
    EXPECT_TRUE(in_groups(alice, walk));

    // Picnic is offered to Carol, who declines it.
    const Key32 picnic = make("Picnic", {id_of(carol.id)});
    ASSERT_TRUE(until([&] { return offered(carol, picnic); }, SYNCED));
    table::GroupDeclineArgs decline;
    decline.group = named("Picnic");
    EXPECT_EQ(refusal(carol, decline), "done");
    EXPECT_TRUE(until([&] { return !offered(carol, picnic); }));

    // Carol is added to Walk, and joins it.
    table::GroupAddArgs add;
    add.group = id_of(walk);
    add.people = std::vector<Reference>{named("Carol")};
    EXPECT_EQ(refusal(bob, add), "done");
    join(carol, walk);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(until([&] { return members_of(bob, walk).size() == 3; }, SYNCED));

    // Members a page at a time: each once, in order.
    std::vector<std::string> names;
    table::GroupMembersArgs page;
    page.group = named("Walk");
    page.limit = 1;
    for (int pages = 0; pages < 4; ++pages) {
        auto got = ask<table::GroupMembersReply>(bob, page);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->group, walk);
        EXPECT_EQ(got->name, "Walk");
        ASSERT_EQ(got->members.size(), 1u);
        names.push_back(got->members[0].name);
        if (!got->more) break;
        ASSERT_EQ(got->next, std::optional<std::uint64_t>(names.size()));
        page.after = got->next;
    }
    std::vector<std::string> whole;
    for (const auto& m : members_of(bob, walk)) whole.push_back(m.name);
    EXPECT_EQ(names, whole);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"You", "Alice", "Carol"}));

    // The owner renames it and shows Alice by another name; a member may not.
    table::GroupSetArgs set;
    set.group = id_of(walk);
    set.name = "Run";
    set.introductions = false;
    EXPECT_EQ(refusal(bob, set), "done");
    const auto listed = groups_of(bob).groups;
    const auto run = std::ranges::find(listed, walk, &table::Group::group);
    ASSERT_NE(run, listed.end());
    EXPECT_EQ(run->name, "Run");
    EXPECT_FALSE(run->introductions);
    table::GroupMemberArgs shown;
    shown.group = named("Run");
    shown.who = named("Alice");
    shown.shown = "Al";
    EXPECT_EQ(refusal(bob, shown), "done");
    const auto rows = members_of(bob, walk);
    const auto al = std::ranges::find(rows, std::optional<std::string>("Al"), &table::Member::shown);
    EXPECT_NE(al, rows.end());
    shown.group = id_of(walk);
    shown.who = named("Carol");
    EXPECT_TRUE(refusal(alice, shown).starts_with("only an admin of ")) << refusal(alice, shown);
}

// A group's messages come a page at a time from the newest, each once, with the group named;
// the list of groups shows the newest message and how many are unread.
TEST_F(ControlGroupsHubs, MessagesArePagedFromTheNewestAndListed) {
    const Key32 walk = walk_joined();
    if (HasFatalFailure()) return;
    const std::vector<std::string> texts{"one", "two", "three"};
    for (const auto& text : texts) {
        table::SayArgs say;
        say.group = id_of(walk);
        say.text = text;
        auto said = ask<table::SayReply>(bob, say);
        ASSERT_TRUE(said) << said.error();
    }
    table::MessagesArgs page;
    page.group = id_of(walk);
    page.limit = 2;
    ASSERT_TRUE(until(
        [&] {
            auto got = ask<table::MessagesReply>(alice, page);
            return got && got->messages.size() == 2 && got->messages.back().text == "three";
        },
        SYNCED));
    for (Person* p : {&bob, &alice}) {
        SCOPED_TRACE(p->name);
        page.before.reset();
        std::vector<std::string> seen;
        for (int pages = 0; pages < 3; ++pages) {
            auto got = ask<table::MessagesReply>(*p, page);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->group, std::optional<Key32>(walk));
            EXPECT_EQ(got->name, "Walk");
            for (auto it = got->messages.rbegin(); it != got->messages.rend(); ++it) {
                seen.push_back(it->text);
                EXPECT_EQ(it->mine, p == &bob);
                if (p == &bob) EXPECT_EQ(it->state, std::optional<std::string>("sent"));
            }
            if (!got->more) break;
            ASSERT_TRUE(got->next);
            EXPECT_EQ(got->next, std::optional(got->messages.front().id));
            page.before = id_of(*got->next);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"three", "two", "one"}));
    }
    const auto listed = groups_of(alice).groups;
    const auto here = std::ranges::find(listed, walk, &table::Group::group);
    ASSERT_NE(here, listed.end());
    EXPECT_EQ(here->unread, 3u);
    ASSERT_TRUE(here->last);
    EXPECT_EQ(here->last->text, "three");
    EXPECT_EQ(here->last->from, std::optional<std::string>("Bob"));
}

TEST_F(ControlGroupsHubs, LeavingNamingAnAdminRejoiningAndPostingAgain) {
    const Key32 walk = walk_joined();
    if (HasFatalFailure()) return;
    table::GroupLeavingArgs leaving;
    leaving.group = named("Walk");
    auto would = ask<table::GroupLeavingReply>(bob, leaving);
    ASSERT_TRUE(would) << would.error();
    EXPECT_EQ(would->group, walk);
    EXPECT_EQ(would->name, "Walk");
    EXPECT_TRUE(would->choose_admin) << "the owner leaves nobody to look after it";

    table::GroupLeaveArgs leave;
    leave.group = named("Walk");
    EXPECT_TRUE(refusal(bob, leave).starts_with("Who looks after Walk? You own it")) << refusal(bob, leave);

    // Both members wrote, and Bob passed messages between them.
    for (Person* p : {&alice, &carol}) {
        table::SayArgs say;
        say.group = id_of(walk);
        say.text = "here";
        auto said = ask<table::SayReply>(*p, say);
        ASSERT_TRUE(said) << p->name << ": " << said.error();
    }
    ASSERT_TRUE(until(
        [&] {
            auto core = bob.hub()->core();
            const auto* space = velkarond::core::open_in(core->holders, walk);
            return space && space->accepted_by(alice.id) && space->accepted_by(carol.id);
        },
        SYNCED));
    bob.hub()->core()->note_relayed(walk, alice.id, carol.id);
    // `anyway` absent is false: the warning stops the leave.
    leave.admins = std::vector<Reference>{named("Alice")};
    const auto warned = refusal(bob, leave);
    EXPECT_TRUE(warned.starts_with("Your devices have been passing messages between ")) << warned;
    EXPECT_TRUE(warned.ends_with(" anyway: --anyway")) << warned;
    EXPECT_EQ(role_in(bob, walk, alice.id), 1u) << "nothing written";
    leave.anyway = true;
    auto left = ask<table::GroupLeaveReply>(bob, leave);
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(left->admins.size(), 1u);
    EXPECT_EQ(role_in(bob, walk, alice.id), 2u);

    const auto lists = groups_of(bob);
    ASSERT_TRUE(lists.rejoin);
    ASSERT_EQ(lists.rejoin->size(), 1u);
    EXPECT_EQ(lists.rejoin->at(0).group, walk);
    table::GroupRejoinArgs rejoin;
    rejoin.group = named("Walk");
    auto back = ask<table::GroupCreateReply>(bob, rejoin);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->group, walk);
    EXPECT_EQ(back->name, "Walk");
    EXPECT_EQ(refused<table::GroupCreateReply>(bob, rejoin), (Refused{1, "you are in Walk already"}));

    table::GroupPostAgainArgs again;
    again.group = named("Walk");
    EXPECT_EQ(refused<table::GroupPostAgainReply>(alice, again),
              (Refused{1, "nothing of yours was left out of Walk"}));
    // Two of Alice's entries held back, as the core counts them; entries
    // coming in meanwhile count again, so the mark is set until it holds.
    std::optional<std::uint64_t> posted;
    EXPECT_TRUE(until([&] {
        alice.hub()->core()->holders.at(walk).held_back = 2;
        auto got = ask<table::GroupPostAgainReply>(alice, again);
        if (got) posted = got->posted;
        return got.has_value();
    })) << "the mark set is always counted again before the request";
    EXPECT_EQ(posted, 2u);

    table::GroupMovedSeenArgs seen;
    seen.group = id_of(walk);
    EXPECT_EQ(refusal(alice, seen), "done");
    table::GroupConfirmMoveArgs confirm;
    confirm.group = id_of(walk);
    EXPECT_EQ(refused<table::GroupConfirmMoveReply>(alice, confirm),
              (Refused{1, "say which moves the person saw (moves: the groups to_confirm gives)"}));
    const Bytes walk_bytes(walk.begin(), walk.end());
    confirm.moves = std::vector<Bytes>{walk_bytes};
    confirm.to = std::vector<Bytes>{walk_bytes, walk_bytes};
    EXPECT_EQ(refused<table::GroupConfirmMoveReply>(alice, confirm),
              (Refused{1, "to names where each move went, one for each of moves"}));
    confirm.to.reset();
    auto kept = ask<table::GroupConfirmMoveReply>(alice, confirm);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->kept, 0u) << "no move of Walk waits";
}

TEST_F(ControlGroupsHubs, ManyGroupsArePagedAndAnOfferTooLargeIsRefused) {
    // Four groups of Alice's own, each name a quarter of a message, and
    // Bob's offer.
    std::set<Key32> alices;
    for (char c : {'a', 'b', 'c', 'd'}) {
        table::GroupCreateArgs args;
        args.name = std::string(70'000, c);
        auto made = ask<table::GroupCreateReply>(alice, args);
        ASSERT_TRUE(made) << made.error();
        alices.insert(made->group);
    }
    const Key32 walk = make("Walk", {id_of(alice.id)});
    ASSERT_TRUE(until([&] { return offered(alice, walk); }, SYNCED));

    // Cut to what one message holds: three groups, then the rest.
    auto first = groups_of(alice);
    EXPECT_EQ(first.groups.size(), 3u);
    EXPECT_TRUE(first.offers.empty());
    EXPECT_TRUE(first.more);
    ASSERT_EQ(first.next, std::optional<std::uint64_t>(3));
    table::GroupsArgs after;
    after.after = first.next;
    auto second = groups_of(alice, after);
    EXPECT_EQ(second.groups.size(), 1u);
    ASSERT_EQ(second.offers.size(), 1u);
    EXPECT_EQ(second.offers[0].group, walk);
    EXPECT_FALSE(second.more);
    EXPECT_FALSE(second.next);
    std::set<Key32> seen;
    for (const auto& g : first.groups) seen.insert(g.group);
    for (const auto& g : second.groups) seen.insert(g.group);
    EXPECT_EQ(seen, alices);

    // By count, across the lists.
    table::GroupsArgs two;
    two.limit = 2;
    std::vector<std::size_t> sizes;
    for (int pages = 0; pages < 4; ++pages) {
        auto got = groups_of(alice, two);
        sizes.push_back(got.groups.size() + got.offers.size());
        if (!got.more) break;
        two.after = got.next;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));

    // An offer that alone outgrows a message: Alice calls Bob by a long
    // name, and Bob's group has a long name too. Walk is declined first.
    table::GroupDeclineArgs decline;
    decline.group = id_of(walk);
    ASSERT_EQ(refusal(alice, decline), "done");
    ASSERT_TRUE(until([&] { return !offered(alice, walk); }));
    table::ContactArgs rename;
    rename.who = id_of(bob.id);
    rename.name = std::string(240'000, 'B');
    ASSERT_TRUE(ask<table::ContactReply>(alice, rename));
    const Key32 big = make(std::string(30'000, 'W'), {id_of(alice.id)});
    (void)big;
    table::GroupsArgs offers_only;
    offers_only.after = 4;
    ASSERT_TRUE(until([&] { return refused<table::GroupsReply>(alice, offers_only).status == 4; }, SYNCED));
    const auto too_large = refused<table::GroupsReply>(alice, offers_only);
    EXPECT_TRUE(too_large.text.starts_with("item 4 of offers is ")) << too_large;
    EXPECT_TRUE(too_large.text.ends_with(" bytes, more than a message may hold beside the rest of the answer to groups"))
        << too_large;
    // The groups before it still page.
    auto mine = groups_of(alice, after);
    EXPECT_EQ(mine.groups.size(), 1u);
    EXPECT_TRUE(mine.offers.empty());
    EXPECT_TRUE(mine.more);
    EXPECT_EQ(mine.next, std::optional<std::uint64_t>(4));
}

TEST_F(ControlGroupsHubs, ReachIsSharedSaidNoToAndAHostTakenOut) {
    const Key32 walk = make("Walk", {id_of(alice.id)});
    auto& hub = *bob.hub();
    const auto account = *hub.core()->account_id();
    table::GroupReachArgs share;
    share.group = named("Walk");
    share.share = true;
    // Other tasks of Bob's may still write to his account (the always-on
    // flag, a new presence secret): the refusal is asked again until no such
    // write came between, which a refusal that wrote would never reach.
    bool unchanged = false;
    for (int tries = 0; tries < 5 && !unchanged; ++tries) {
        const auto heads = bob.heads(account);
        EXPECT_EQ(refused<table::GroupReachReply>(bob, share),
                  (Refused{1, "you have no always-on device, so there is nothing to share with Walk. Nothing was "
                              "changed, and nothing is kept for later: say so again once you have one"}));
        unchanged = bob.heads(account) == heads;
    }
    EXPECT_TRUE(unchanged) << "nothing written";
    EXPECT_FALSE(hub.core()->holders.at(walk).kept_yes);

    // This device serves mailboxes from now on, as its account says. An
    // outside pass already under way when hosting is set by hand may still
    // write this device's grant as it found it, after the one below; once a
    // pass's turn has been free, none writes any more.
    hub.config()->host = true;
    ASSERT_TRUE(until([&] { return hub.environment.outside_pass.try_acquire().has_value(); }, SYNCED));
    const Key32 device = hub.keys->device.signing.public_key();
    velkaron_space::space::Ops ops;
    {
        auto core = hub.core();
        const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
        ops = velkaron_space::account::own_host_ops(core->account()->space->state(), device, true, true, endpoints,
                                                    true);
    }
    ASSERT_TRUE(hub.write_and_push(account, std::move(ops)));
    auto shared = ask<table::GroupReachReply>(bob, share);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->shared, true);
    EXPECT_EQ(shared->waiting, false);
    EXPECT_FALSE(shared->taken_out);

    table::GroupReachArgs out;
    out.group = id_of(walk);
    out.share = false;
    out.host = velkaron_interface::hex(device).substr(0, 8);
    auto taken = ask<table::GroupReachReply>(bob, out);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->taken_out, true);
    EXPECT_FALSE(taken->shared);
    EXPECT_FALSE(taken->waiting);
    taken = ask<table::GroupReachReply>(bob, out);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->taken_out, false) << "the list names it no more";
    out.host = "nowhere";
    EXPECT_EQ(refused<table::GroupReachReply>(bob, out), (Refused{1, "\"nowhere\" is not a host of yours"}));

    // Saying no clears a yes kept for later.
    hub.core()->keep_yes(walk);
    ASSERT_TRUE(hub.core()->holders.at(walk).kept_yes);
    table::GroupReachArgs no;
    no.group = named("Walk");
    no.share = false;
    auto said = ask<table::GroupReachReply>(bob, no);
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(said->shared, false);
    EXPECT_EQ(said->waiting, false);
    EXPECT_FALSE(said->taken_out);
    EXPECT_FALSE(hub.core()->holders.at(walk).kept_yes);

    // Only a joined group: Alice has it offered.
    ASSERT_TRUE(until([&] { return offered(alice, walk); }, SYNCED));
    EXPECT_EQ(refused<table::GroupReachReply>(alice, no), (Refused{1, "you have not joined Walk"}));
}

TEST_F(ControlGroupsHubs, RolesAreRaisedInPlaceAndLoweringOrTakingOutHandsTheGroupOn) {
    const Key32 walk = walk_joined();
    if (HasFatalFailure()) return;
    table::GroupRoleArgs role;
    role.group = id_of(walk);
    role.who = named("Alice");
    const auto role_refused = [&](Person& p, const char* text) {
        role.role = text;
        auto got = ask<table::GroupRoleReply>(p, role);
        return got ? std::string("done") : got.error().text;
    };
    EXPECT_EQ(role_refused(bob, "owner"), "a group has one owner, whoever made it, for good");
    EXPECT_EQ(role_refused(bob, "Admin"), "a role is reader, member or admin");
    role.who = named("Bob");
    EXPECT_EQ(role_refused(bob, "admin"), "you cannot change your own role");
    role.who = named("Zed");
    EXPECT_EQ(role_refused(bob, "admin"), "nobody in it is called Zed");
    role.who = named("Carol");
    EXPECT_EQ(role_refused(alice, "admin"), "only an admin of Walk can give someone a role");

    // Raising writes one entry into the same group.
    const auto entries = [&] {
        auto core = bob.hub()->core();
        return velkarond::core::open_in(core->holders, walk)->sealed_entries().forms.size();
    };
    const auto before = entries();
    role.who = id_of(alice.id);
    role.role = "admin";
    auto raised = ask<table::GroupRoleReply>(bob, role);
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(raised->group, walk);
    EXPECT_FALSE(raised->was);
    EXPECT_EQ(entries(), before + 1);
    EXPECT_EQ(role_in(bob, walk, alice.id), 2u);
    auto same = ask<table::GroupRoleReply>(bob, role);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->group, walk);
    EXPECT_FALSE(same->was);
    EXPECT_EQ(entries(), before + 1) << "the role it has: nothing written";

    // Alice, an admin, neither lowers nor takes out.
    ASSERT_TRUE(until([&] { return role_in(alice, walk, alice.id) == 2u; }, SYNCED));
    role.who = named("Carol");
    EXPECT_EQ(role_refused(alice, "reader"), "only the owner of Walk can lower someone's role");
    table::GroupRemoveArgs remove;
    remove.group = id_of(walk);
    remove.who = named("Carol");
    EXPECT_EQ(refused<table::GroupRemoveReply>(alice, remove),
              (Refused{1, "only the owner of Walk can take someone out of it"}));
    remove.who = named("Bob");
    EXPECT_EQ(refused<table::GroupRemoveReply>(bob, remove), (Refused{1, "to leave Walk, leave it"}));

    // Lowering Alice hands Walk on; everyone stays, with their roles.
    role.who = named("Alice");
    role.role = "member";
    auto lowered = ask<table::GroupRoleReply>(bob, role);
    ASSERT_TRUE(lowered) << lowered.error();
    ASSERT_TRUE(lowered->was);
    EXPECT_EQ(*lowered->was, walk);
    const Key32 second = lowered->group;
    EXPECT_NE(second, walk);
    EXPECT_EQ(role_in(bob, second, alice.id), 1u);
    EXPECT_EQ(role_in(bob, second, carol.id), 1u);
    EXPECT_EQ(role_in(bob, second, bob.id), 3u);

    // Taking Carol out hands it on again, without her.
    remove.group = id_of(second);
    remove.who = id_of(carol.id);
    auto taken = ask<table::GroupRemoveReply>(bob, remove);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->was, second);
    EXPECT_EQ(taken->left_out, std::vector<Key32>{carol.id});
    const Key32 third = taken->group;
    EXPECT_NE(third, second);
    EXPECT_EQ(role_in(bob, third, alice.id), 1u);
    EXPECT_EQ(role_in(bob, third, carol.id), std::nullopt);
    EXPECT_EQ(role_in(bob, third, bob.id), 3u);
    // Alice follows Walk to where it went.
    EXPECT_TRUE(until([&] { return in_groups(alice, third); }, SYNCED));

    // An instance run for a persona or as the recovery helper hands nothing
    // on, and still raises.
    for (bool helper : {false, true}) {
        {
            auto config = bob.hub()->config();
            config->this_run.persona = !helper;
            config->this_run.helper = helper;
        }
        role.group = id_of(third);
        role.who = named("Alice");
        EXPECT_EQ(role_refused(bob, "reader"), "a persona's service succeeds nothing") << helper;
        remove.group = id_of(third);
        remove.who = named("Alice");
        EXPECT_EQ(refused<table::GroupRemoveReply>(bob, remove), (Refused{1, "a persona's service succeeds nothing"}))
            << helper;
    }
    role.role = "admin";
    auto raised_there = ask<table::GroupRoleReply>(bob, role);
    ASSERT_TRUE(raised_there) << raised_there.error();
    EXPECT_EQ(raised_there->group, third);
    EXPECT_EQ(role_in(bob, third, alice.id), 2u);
}

// Ada's identity has a second device that never runs: a hand-on waits for
// a member who can show that device has not handed the group on already.
class ControlGroupsOtherDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(own_devices::install_one_identity(ada.device, spare));
        ASSERT_TRUE(ada.device.start());
        ada.id = ada.hub()->core()->identity->log.id();
        alice.start();
        if (HasFatalFailure()) return;
        const auto made = contact_people::befriend(ada, alice);
        ASSERT_FALSE(made) << *made;
        const auto touching = contact_people::in_touch(ada, alice);
        ASSERT_FALSE(touching) << *touching;
    }

    // Ada makes Walk with Alice, who joins it.
    Key32 walk_with_alice() {
        table::GroupCreateArgs create;
        create.name = "Walk";
        create.people = std::vector<Reference>{id_of(alice.id)};
        auto made = ask<table::GroupCreateReply>(ada, create);
        EXPECT_TRUE(made) << made.error();
        if (!made) return {};
        EXPECT_TRUE(until(
            [&] {
                const auto got = ask<table::GroupsReply>(alice, table::GroupsArgs{});
                return got && !got->offers.empty();
            },
            SYNCED));
        table::GroupJoinArgs join;
        join.group = id_of(made->group);
        join.reach = false;
        auto joined = ask<table::GroupJoinReply>(alice, join);
        EXPECT_TRUE(joined) << joined.error();
        return made->group;
    }

    Person ada{"Ada", "co-ada"};
    Person alice{"Alice", "co-alice"};
    own_devices::Device spare{"co-spare"};
};

TEST_F(ControlGroupsOtherDevice, HandingOnWaitsForAMemberInTouchAndRaisingDoesNot) {
    const Key32 walk = walk_with_alice();
    if (HasFailure()) return;

    table::GroupRoleArgs role;
    role.group = id_of(walk);
    role.who = named("Alice");
    role.role = "reader";
    // Alice holds Walk and is in touch: the hand-on goes ahead.
    auto lowered = ask<table::GroupRoleReply>(ada, role);
    ASSERT_TRUE(lowered) << lowered.error();
    EXPECT_EQ(lowered->was, walk);
    const Key32 second = lowered->group;

    alice.device.stop();
    ASSERT_TRUE(until([&] { return ada.hub()->sessions->contacts_in_touch().empty(); }));
    const Refused nobody{1, "nobody who holds it is in touch, so this device cannot check that another of yours has "
                            "not changed it already: try again when one is"};
    table::GroupRemoveArgs remove;
    remove.group = id_of(second);
    remove.who = named("Alice");
    auto got = ask<table::GroupRemoveReply>(ada, remove);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), nobody);
    role.group = id_of(second);
    role.role = "member";
    auto raised = ask<table::GroupRoleReply>(ada, role);
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(raised->group, second);
    EXPECT_FALSE(raised->was);
    role.role = "reader";
    auto again = ask<table::GroupRoleReply>(ada, role);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), nobody);
}

// Ada's other device runs too and hands Walk on first: this one finds, once
// caught up, that there is nobody left to take out, and hands nothing on a
// second time.
TEST_F(ControlGroupsOtherDevice, AMemberTheOtherDeviceTookOutIsNotInItAnyMore) {
    ASSERT_TRUE(spare.start());
    ada.hub()->config()->peers = {spare.address()};
    ASSERT_TRUE(until([&] { return ada.hub()->sessions->is_online(spare.link()); }));
    const Key32 walk = walk_with_alice();
    if (HasFailure()) return;
    // The other device has joined Walk through the account they share.
    ASSERT_TRUE(until(
        [&] {
            const auto got = ask<table::GroupsReply>(spare, table::GroupsArgs{});
            return got && std::ranges::any_of(got->groups, [&](const table::Group& g) { return g.group == walk; });
        },
        SYNCED));

    table::GroupRemoveArgs remove;
    remove.group = id_of(walk);
    remove.who = id_of(alice.id);
    auto first = ask<table::GroupRemoveReply>(spare, remove);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->left_out, std::vector<Key32>{alice.id});
    const Key32 second = first->group;

    // Named by the id Walk had. When this request's catching up brings the
    // hand-on here, Alice is not in Walk any more; when the other device's
    // news brought it first, that id names what took Walk's place, which
    // has nobody of that id; in between, this device may hold Walk's end
    // without what took its place and says so, and is asked again once that
    // has come. Never is Walk handed on a second time.
    const auto followed = [&] { return ada.hub()->core()->current(walk) == second; };
    auto again = ask<table::GroupRemoveReply>(ada, remove);
    if (!again && again.error() == Refused{1, "Walk has ended: it has ended; what is in its place has not come here yet"}) {
        ASSERT_TRUE(until(followed, SYNCED));
        again = ask<table::GroupRemoveReply>(ada, remove);
    }
    ASSERT_FALSE(again) << "handed on twice, to " << velkaron_interface::hex(again->group);
    const std::string who = velkaron_interface::hex(alice.id);
    const std::vector<Refused> answers{{1, who + " is not in Walk any more"}, {1, "nobody in it has the id " + who}};
    EXPECT_NE(std::ranges::find(answers, again.error()), answers.end()) << again.error();
    EXPECT_TRUE(until(followed, SYNCED));
    {
        auto core = ada.hub()->core();
        const auto* old = velkarond::core::open_in(core->holders, walk);
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->successor(), std::optional<Key32>(second));
    }
    EXPECT_EQ(spare.hub()->core()->current(walk), second);
}

}  // namespace control_groups_hubs_test
