// Groups between three people's running hubs on 127.0.0.1, discovery, port
// mapping and update checks off: A and B are contacts, and so are B and C,
// made by invitation; B makes "Walk" with A and C.

#include <gtest/gtest.h>

#include <set>

#include "space/account.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace groups_walk_test {

using namespace std::chrono_literals;
namespace contacts = velkarond::contacts;
namespace groups = velkarond::groups;
namespace account = velkaron_space::account;
namespace group = velkaron_space::group;
namespace rel = velkaron_space::relationship;
using groups::Ref;
using own_devices::Device;
using own_devices::until;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// One person with a device, a name and an identity. Construction only sets names; hub(), shared()
// and the methods built on them need a hub that is running, so they are called after start().
struct Person {
    Person(const char* name, const char* thread) : device(thread), name(name) {}

    // A fatal assertion in here ends start() alone, so the caller has to ask HasFatalFailure()
    // before it uses the hub.
    void start() {
        auto prepared = velkarond::setup::prepare(device.paths());
        ASSERT_TRUE(prepared) << prepared.error().message();
        // Taken before install below, which is given the prepared account by move.
        id = prepared->created.log.id();
        auto config = loopback_config();
        ASSERT_TRUE(velkarond::setup::install(device.paths(), std::move(*prepared), config, name));
        ASSERT_TRUE(device.start());
    }
    Daemon& hub() const { return *device.hub(); }
    const std::shared_ptr<Daemon>& shared() const { return device.hub(); }
    std::vector<account::ContactRecord> contacts() { return hub().core()->contacts(); }
    // Matches by name alone, so it tells offers apart only while their names differ; the tests
    // here use a different name for each group.
    bool offered(std::string_view name) {
        const auto lists = groups::list(hub());
        return std::ranges::any_of(lists.offers, [&](const auto& o) { return o.name == name; });
    }
    // Runs the join to its end on the hub's runtime and blocks the test thread meanwhile. With
    // `reach` empty no answer has been given, and the join may come back with a question as its
    // error; true or false is the answer to it.
    groups::Result<groups::Joined> join(const groups::Found& found, std::optional<bool> reach = std::nullopt) {
        return hub().runtime.block_on(groups::join_found(shared(), found, reach));
    }
    // A message written as a client's say would write it.
    void say(const Key32& group_id, std::string_view text) {
        ASSERT_TRUE(groups::ready_to_write(hub(), group_id));
        std::vector<velkarond::core::SpaceOp> ops;
        {
            // The op is built from the open space while the core is held; the core is free again
            // before write_and_push goes through the hub.
            auto core = hub().core();
            const auto* space = velkarond::core::open_in(core->holders, group_id);
            ASSERT_TRUE(space);
            ops.push_back(rel::create_with(*rel::conversation(*space), text, std::nullopt, {}));
        }
        ASSERT_TRUE(hub().write_and_push(group_id, std::move(ops)));
    }
    // What `f` reads of the held space (null when not open), the core locked.
    auto in_space(const Key32& group_id, const auto& f) {
        // The lock ends when this returns, so `f` should hand back values and not pointers into
        // the space. An `f` that may run before the group is open has to check for null itself.
        auto core = hub().core();
        return f(velkarond::core::open_in(core->holders, group_id));
    }

    Device device;
    std::string name;
    Key32 id{};
};

Ref id_ref(const Key32& id) { return Ref(Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())}); }
// The text may be a name, as in named("Walk"), or an id written in hex, as the message ids are
// given below.
Ref named(std::string text) { return Ref(Ref::Name{std::move(text)}); }
// Turns a result into one string, so that refusals and successes are compared in the same way:
// "done" for a success, the error's message otherwise. What a success carries is not seen, so
// tests that care about it look at the result itself.
std::string refusal(const auto& outcome) { return outcome ? std::string("done") : outcome.error().message(); }

// Three hubs run and Walk is made before a test body starts. A and C are no contacts, so what they
// know of each other comes through B and the group. SetUp does not wait for Walk to reach A or C;
// found_on does that.
class GroupsWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        for (Person* p : {&a, &b, &c}) {
            p->start();
            // A fatal failure in start() returns only from start(), so it is asked for here before
            // the next person is started or a hub is used.
            if (HasFatalFailure()) return;
        }
        befriend(a, b);
        befriend(b, c);
        if (HasFatalFailure()) return;
        const std::vector<Ref> people{id_ref(a.id), id_ref(c.id)};
        // B names both people by identity. The spaces around the name are trimmed by create: "
        // Walk " becomes "Walk", which the later lookups by name depend on.
        auto made = groups::create(b.hub(), "  Walk ", people, false);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(made->name, "Walk");
        walk = made->id;
    }

    // Makes the two contacts by one invitation, then waits in three steps: for the records on both
    // sides, for the sessions, and for equal heads in their relationship space. Returning sooner
    // would let a test write into a relationship that the two sides still see differently.
    void befriend(Person& host, Person& guest) {
        auto made = contacts::invite_with(host.hub(), {});
        ASSERT_TRUE(made) << made.error().message();
        auto accepted = guest.hub().runtime.block_on(
            contacts::accept(guest.shared(), account::Met{.how = 1}, made->to_text(), std::nullopt, true, true, true));
        ASSERT_TRUE(accepted) << contacts::message(accepted.error());
        ASSERT_TRUE(until([&] {
            // Asked in both directions, since each hub keeps its own records and the host's list
            // says nothing of the guest's.
            const auto in = [](Person& p, const Key32& id) {
                return std::ranges::any_of(p.contacts(), [&](const auto& r) { return r.identity == id; });
            };
            return in(host, guest.id) && in(guest, host.id);
        }));
        // The exchange's session turns a contact's on both sides.
        const auto touching = [](Person& p, const Key32& id) {
            return std::ranges::any_of(p.hub().sessions->contacts_in_touch(), [&](const auto& t) { return t.first == id; });
        };
        ASSERT_TRUE(until([&] { return touching(host, guest.id) && touching(guest, host.id); }));
        // Both sides settled on one relationship space before anything more is written in it.
        const auto records = host.contacts();
        // The search result is dereferenced unchecked because the first wait has already seen the
        // guest's record in the host's list.
        const auto space = std::ranges::find(records, guest.id, &account::ContactRecord::identity)->relationship;
        ASSERT_TRUE(until([&] {
            const auto here = host.hub().core()->heads(space);
            const auto there = guest.hub().core()->heads(space);
            // Two sides that both have no heads would compare equal, so the host's must not be
            // empty for the match to mean anything.
            return !here.empty() && here == there;
        }));
    }

    // The group as the person finds it, once it is offered there.
    groups::Found found_on(Person& p) {
        EXPECT_TRUE(until([&] { return p.offered("Walk"); }, 30s)) << p.name << [&] {
            // What is streamed to an assertion is evaluated only when it fails, so this text is
            // built after the 30 seconds have run out. It tells how far the offer came: what the
            // person holds, whether C's log is there, and how B sees the same relationship.
            auto core = p.hub().core();
            const auto held = core->holders.find(walk);
            std::string why = " offers from B: " + std::to_string(core->offers_from(b.id).size());
            why += held == core->holders.end() ? " not held" : held->second.space ? " open" : " held, not open";
            if (held != core->holders.end() && held->second.space) {
                why += held->second.space->light() ? " light" : " full";
                why += " joined " + std::to_string(core->is_joined(walk));
                why += " members " + std::to_string(group::members(*held->second.space).size());
            }
            why += core->others.contains(c.id) ? " with C's log" : " without C's log";
            // The first record is B's: this is called for A and C, and neither has another contact
            // in this fixture.
            const auto rel_id = core->contacts().at(0).relationship;
            why += " heads here " + std::to_string(core->heads(rel_id).size());
            // B's core is taken while the person's own is still held, so that both heads are
            // compared at one moment. The person asked about must therefore be someone other than
            // B.
            auto bcore = b.hub().core();
            for (const auto& rec : bcore->contacts()) {
                if (rec.identity != p.id) continue;
                why += rec.relationship == rel_id ? " same space" : " another space";
                why += bcore->heads(rel_id) == core->heads(rel_id) ? " same heads" : " other heads";
                const auto* sp = velkarond::core::open_in(bcore->holders, rel_id);
                if (sp) why += " offers on B " + std::to_string(group::offers(sp->state()).size());
            }
            why += " sessions " + std::to_string(b.hub().sessions->sessions_of(p.id).size());
            why += " in touch " + std::to_string(b.hub().sessions->contacts_in_touch().size());
            why += " sharing " + std::to_string(b.hub().sessions->contact_sessions(rel_id).size());
            return why;
        }();
        auto found = groups::find_among(p.hub(), id_ref(walk), false);
        EXPECT_TRUE(found) << refusal(found);
        // The checks above are not fatal, because gtest's ASSERT macros need a function that
        // returns void. After a failure the caller gets an empty Found, and the test is already
        // marked as failed.
        return found ? *found : groups::Found{};
    }

    // A and C joined, C without a question (no host of its own).
    void join_both() {
        auto on_a = found_on(a);
        // A gives its answer along with the join, so this works the same whether or not A has a
        // mailbox of its own by then.
        ASSERT_TRUE(a.join(on_a, false));
        auto on_c = found_on(c);
        ASSERT_TRUE(c.join(on_c));
    }

    // Gives A a mailbox host of its own, as a host grant would. A serves
    // mailboxes by hand from now on: otherwise its next outside pass (run by
    // any housekeeping, which sessions coming and going start) sets the own
    // host field back to what A names outside, nothing. A pass already under
    // way may still write what it found; once the pass's turn has been free,
    // none writes any more.
    void give_a_mailbox() {
        // Set before the wait: a pass that begins later then finds that A serves by hand, and only
        // one already under way has to be waited for.
        a.hub().config()->host = true;
        // The turn is not kept: what try_acquire returns is a temporary, gone once has_value() has
        // been read. The wait only shows that the turn was free at one moment.
        ASSERT_TRUE(until([&] { return a.hub().environment.outside_pass.try_acquire().has_value(); }, 30s));
        Key32 account_id{};
        std::vector<velkarond::core::SpaceOp> ops;
        {
            auto core = a.hub().core();
            account_id = *core->account_id();
            const std::vector<velkaron_encoding::value::Record> endpoints{
                velkaron_space::grant::Endpoint::parse("127.0.0.1:7171")->record()};
            // The ops are worked out from the account's present state, so this happens with the
            // core held; they are written once it is released.
            ops = account::own_host_ops(core->account()->space->state(), a.hub().keys->device.signing.public_key(),
                                        true, true, endpoints, false);
        }
        ASSERT_TRUE(a.hub().write_and_push(account_id, std::move(ops)));
        // The mailbox has to be in force here: join puts no question to a person without a host of
        // their own, and the test that uses this expects the question.
        ASSERT_FALSE(a.hub().core()->mailboxes().empty());
    }

    Person a{"Alice", "walk-a"};
    Person b{"Bob", "walk-b"};
    Person c{"Carol", "walk-c"};
    Key32 walk{};
};

TEST_F(GroupsWalk, WalkIsOfferedJoinedAndItsMembersReachedThroughTheOwner) {
    {
        // This block ends before found_on is called, whose failure text takes B's core again.
        auto core = b.hub().core();
        const auto* space = velkarond::core::open_in(core->holders, walk);
        ASSERT_TRUE(space);
        EXPECT_EQ(space->owner(), b.id);
        // Roles are numbers in the space: 1 for the two plain members and 3 for the owner. The
        // admins made in later tests have 2.
        EXPECT_EQ(group::role_of(*space, a.id), 1u);
        EXPECT_EQ(group::role_of(*space, c.id), 1u);
        EXPECT_EQ(space->role_of(b.id), 3u);
    }
    const auto on_a = found_on(a);
    EXPECT_FALSE(on_a.joined);
    const auto lists = groups::list(a.hub());
    ASSERT_EQ(lists.offers.size(), 1u);
    EXPECT_EQ(lists.offers[0].from, "Bob");
    // Three, because the offer counts B along with the two people B named.
    EXPECT_EQ(lists.offers[0].members, 3u);
    EXPECT_TRUE(lists.groups.empty());
    EXPECT_TRUE(until([&] { return a.hub().core()->others.contains(c.id); })) << "C's log came with the group";
    // The question names the members A's copy of the group shows: wait for that copy to show Carol.
    EXPECT_TRUE(until([&] {
        return a.in_space(walk, [&](const auto* space) {
            // Null until the group's space is open on A; the wait then simply goes on.
            if (!space) return false;
            const auto present = space->present();
            return std::ranges::find(present, c.id) != present.end();
        });
    }, 30s)) << "the group's space with Carol reached A";

    give_a_mailbox();
    if (HasFatalFailure()) return;
    // The first join carries no answer, so its error is the question itself and A stays outside
    // the group. The second gives false as the answer and goes through, and `shared` in its result
    // repeats that answer.
    const auto asked = a.join(on_a);
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().message().starts_with("Carol in Walk is not a contact of yours")) << asked.error().message();
    EXPECT_TRUE(a.hub().core()->is_joined(walk) == false) << "nothing written before the answer";
    const auto joined = a.join(on_a, false);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(joined->name, "Walk");
    EXPECT_EQ(joined->shared, false);
    // Joining again is no error but gives an empty Joined, where the first join gave "Walk" and
    // false. The group is looked up anew because `on_a` was taken before the join and still says
    // not joined.
    EXPECT_EQ(a.join(*groups::find_among(a.hub(), id_ref(walk), false)), groups::Joined{}) << "joined already";

    const auto on_c = found_on(c);
    ASSERT_TRUE(c.join(on_c));
    c.say(walk, "Starting at nine");
    // The list is read anew on each try, since Carol's join and her message have to travel to A
    // first. A failed read or a list without Carol counts as not yet.
    ASSERT_TRUE(until(
        [&] {
            const auto members = groups::members(a.hub(), named("Walk"));
            if (!members) return false;
            const auto carol = std::ranges::find(members->members, "Carol", &velkaron_interface::table::Member::name);
            return carol != members->members.end() && carol->reach == "through";
        },
        30s));
    const auto members = groups::members(a.hub(), named("Walk"));
    ASSERT_TRUE(members);
    ASSERT_EQ(members->members.size(), 3u);
    // Members are picked by name, so their order in the list plays no part. A name that is neither
    // Bob nor You falls into the last branch and has to be Carol there.
    for (const auto& m : members->members) {
        if (m.name == "Bob") {
            EXPECT_EQ(m.role, "owner");
            EXPECT_EQ(m.reach, "contact");
        } else if (m.name == "You") {
            EXPECT_TRUE(m.you);
            EXPECT_EQ(m.role, "member");
        } else {
            EXPECT_EQ(m.name, "Carol");
            EXPECT_EQ(m.through, "Bob");
            EXPECT_FALSE(m.contact);
        }
    }
    EXPECT_EQ(groups::list(a.hub()).groups.size(), 1u);
}

TEST_F(GroupsWalk, TheConversationShowsReadsReactionsAndRefusals) {
    join_both();
    if (HasFatalFailure()) return;
    a.say(walk, "Meet at the bridge");
    // Reads A's conversation anew on each call, so each mine() below shows the state at that
    // moment. A failed read is recorded and gives an empty list, which is why the size is asserted
    // before the first element is taken.
    const auto mine = [&] {
        auto listed = groups::messages(a.hub(), id_ref(walk), std::nullopt);
        EXPECT_TRUE(listed) << refusal(listed);
        return listed ? listed->messages : std::vector<velkaron_interface::table::Message>{};
    };
    ASSERT_EQ(mine().size(), 1u);
    // For one's own message read_by is a count that starts at 0. For a message by someone else it
    // has no value at all, as the check on Carol's message below shows.
    EXPECT_EQ(mine()[0].read_by, 0u);
    EXPECT_EQ(mine()[0].state, "sent");
    EXPECT_EQ(mine()[0].from, "You");
    const std::string id = velkaron_interface::hex(mine()[0].id);
    // Bob reads first and Carol after him, so that the state in between can be seen: with one of
    // the two readers, read_by is 1 and the state is still "sent"; with both it is 2 and the state
    // is "read".
    for (Person* p : {&b, &c}) {
        // The message has to be on that person's device before it is marked as read, or there
        // would be nothing to mark.
        ASSERT_TRUE(until([&] { return p->in_space(walk, [](const auto* sp) { return sp && !rel::messages(*sp).empty(); }); }, 30s)) << p->name;
        ASSERT_TRUE(contacts::mark_read_in(p->hub(), walk, "Walk"));
        if (p == &b) {
            ASSERT_TRUE(until([&] { return mine()[0].read_by == 1u; }, 30s));
            EXPECT_EQ(mine()[0].state, "sent") << "not every reader has read it";
        }
    }
    ASSERT_TRUE(until([&] { return mine()[0].state == "read"; }, 30s));
    EXPECT_EQ(mine()[0].read_by, 2u);

    const std::string sixteen = "  ñññññññññññññññ  ";
    // One character decides: with "x" at its end the text is refused, without it the same text is
    // taken. The "x" also turns the two spaces before it from trailing ones into a part of the
    // text.
    EXPECT_EQ(refusal(groups::react(a.hub(), named("Walk"), named(id), sixteen + "x")), "that is too long for a reaction");
    EXPECT_EQ(refusal(groups::react(a.hub(), named("Walk"), named(id), sixteen)), "done");
    EXPECT_EQ(refusal(groups::react(a.hub(), named("Walk"), named(id), "wow")), "done");
    ASSERT_EQ(mine()[0].reactions.size(), 1u) << "one reaction per person, replaced";
    EXPECT_EQ(mine()[0].reactions[0].text, "wow");
    EXPECT_EQ(refusal(groups::react(a.hub(), named("Walk"), named(id), " ")), "done");
    EXPECT_TRUE(mine()[0].reactions.empty()) << "an empty text takes it away";

    c.say(walk, "On my way");
    // The second message is waited for before its id is taken by index; it stands after Alice's
    // own in the list.
    ASSERT_TRUE(until([&] { return mine().size() == 2; }, 30s));
    const std::string theirs = velkaron_interface::hex(mine()[1].id);
    EXPECT_EQ(mine()[1].from, "Carol");
    EXPECT_FALSE(mine()[1].read_by.has_value());
    EXPECT_EQ(refusal(groups::edit_message(a.hub(), named("Walk"), named(theirs), "no")),
              "only what you wrote can be changed");
    EXPECT_EQ(refusal(groups::delete_message(a.hub(), named("Walk"), named(theirs))), "only what you wrote can be changed");
    // A text of spaces alone counts as empty, yet spaces around real words stay: " At the bridge "
    // keeps both of its own, unlike a group's name, which create trims.
    EXPECT_EQ(refusal(groups::edit_message(a.hub(), named("Walk"), named(id), "   ")), "a message cannot be empty");
    EXPECT_EQ(refusal(groups::edit_message(a.hub(), named("Walk"), named(id), " At the bridge ")), "done");
    EXPECT_EQ(mine()[0].text, " At the bridge ") << "kept as written";
    // Here the group is given by its id and the message by text; "zz" is not hex, so it can be no
    // message's id.
    EXPECT_EQ(refusal(groups::message_in(a.hub(), walk, named("zz"))), "that is not a message");

    // With nothing held back the answer is a refusal and not a count of 0. The count is then set
    // to 2 by hand in the core, and post_again gives back that number.
    EXPECT_EQ(refusal(groups::post_again(a.hub(), named("Walk"))), "nothing of yours was left out of Walk");
    a.hub().core()->holders.at(walk).held_back = 2;
    const auto posted = groups::post_again(a.hub(), named("Walk"));
    ASSERT_TRUE(posted) << refusal(posted);
    EXPECT_EQ(*posted, 2u);
    EXPECT_EQ(groups::attachment_unreadable(velkarond::Error("gone")).message(), "that attachment cannot be read");
}

TEST_F(GroupsWalk, MembersAreRefusedAdminWorkAndTheOwnerNamesAnAdminToLeave) {
    join_both();
    if (HasFatalFailure()) return;
    const std::vector<Ref> nobody;
    // The list of people is empty, so the refusal rests on Alice's role and not on whom she would
    // add.
    EXPECT_EQ(refusal(groups::add(a.hub(), named("Walk"), nobody, std::nullopt)), "only an admin of Walk can add people");
    EXPECT_EQ(refusal(groups::set(a.hub(), named("Walk"), "Run", std::nullopt, std::nullopt)),
              "only an admin of Walk can change it");
    EXPECT_EQ(refusal(groups::set_member(a.hub(), named("Walk"), named("Bob"), "B", std::nullopt)),
              "only an admin of Walk can change that");
    // rename reports through an outcome value and not through an error, so it is compared directly
    // and not by its message.
    EXPECT_EQ(groups::rename(a.hub(), walk, "Run").outcome, groups::Renamed::Outcome::NotAdmin);
    // Alice is no admin, yet the answer speaks of calls: for this argument the refusal does not
    // depend on her role.
    EXPECT_EQ(refusal(groups::set(a.hub(), named("Walk"), std::nullopt, std::nullopt, true)),
              "only a new group is made for a call: make one with group-create");
    EXPECT_EQ(refusal(groups::decline(a.hub(), named("Walk"))), "you are in Walk: leave it instead");

    // Owner B: someone must look after Walk.
    const auto leave = [&](std::vector<Ref> admins, bool anyway) {
        return refusal(groups::leave(b.hub(), named("Walk"), admins, anyway));
    };
    EXPECT_TRUE(leave({}, false).starts_with("Who looks after Walk? You own it")) << leave({}, false);
    // The others come in member-node order, which follows the ids.
    const auto who_looks = leave({}, false);
    EXPECT_TRUE(who_looks.ends_with(" to be its admins: velkaron group leave Walk --admin <member>")) << who_looks;
    EXPECT_TRUE(who_looks.find("Choose one or more of Alice, Carol to") != std::string::npos ||
                who_looks.find("Choose one or more of Carol, Alice to") != std::string::npos)
        << who_looks;
    EXPECT_EQ(leave({named("Bob")}, false), "you are leaving Walk: name someone else") << "one's own name";
    // Members who wrote in Walk count as present for the relayed warning.
    a.say(walk, "here");
    c.say(walk, "here too");
    ASSERT_TRUE(until(
        [&] {
            auto core = b.hub().core();
            // Used without a null check: B made Walk and has it open for as long as this wait
            // runs.
            const auto* space = velkarond::core::open_in(core->holders, walk);
            return space->accepted_by(a.id) && space->accepted_by(c.id);
        },
        30s));
    // Noted by hand, as if B's devices had passed something from Alice to Carol. The warning below
    // is about this pair, and the test need not wait for real relaying.
    b.hub().core()->note_relayed(walk, a.id, c.id);
    // What B wrote before leaving, to find the entry that leaves among
    // whatever the others write meanwhile.
    std::set<Key32> before;
    {
        auto core = b.hub().core();
        for (const auto& ref : velkarond::core::open_in(core->holders, walk)->sealed_entries().forms) before.insert(ref.id);
    }
    // Alice is named as admin now, so the question of who looks after Walk is settled and the next
    // reason to stop comes up. Passing true for `anyway` gets past that one as well.
    const auto warned = leave({named("Alice")}, false);
    // The pair may be named in either order, so both are accepted.
    EXPECT_TRUE(warned.starts_with("Your devices have been passing messages between Alice and Carol") ||
                warned.starts_with("Your devices have been passing messages between Carol and Alice"))
        << warned;
    EXPECT_TRUE(warned.ends_with(" anyway: --anyway"));
    EXPECT_EQ(leave({named("Alice")}, true), "done");
    {
        auto core = b.hub().core();
        const auto* space = velkarond::core::open_in(core->holders, walk);
        EXPECT_TRUE(space->has_left(b.id));
        EXPECT_EQ(group::role_of(*space, a.id), 2u);
        // The admin was made in the entry that leaves, one of B's new ones.
        std::vector<std::size_t> written;
        for (const auto& ref : space->sealed_entries().forms) {
            const auto* e = space->entry(ref.id);
            // An entry counts when its id was not there before the leave, it can be read here, and
            // B wrote it. Naming Alice and leaving in one entry gives at least 2 ops; two entries
            // of 1 op each would fail the check below.
            if (!before.contains(ref.id) && e && e->author() == b.id) written.push_back(e->ops().size());
        }
        EXPECT_TRUE(std::ranges::any_of(written, [](std::size_t ops) { return ops >= 2; }))
            << written.size() << " new entries by B";
    }
    const auto lists = groups::list(b.hub());
    // Leaving does not make B's hub forget Walk: it is listed among the groups to come back to,
    // and that list is absent or filled, so its presence is asserted before its size.
    ASSERT_TRUE(lists.rejoin);
    ASSERT_EQ(lists.rejoin->size(), 1u);
    EXPECT_EQ(lists.rejoin->at(0).name, "Walk");
    const auto back = groups::rejoin(b.hub(), named("Walk"));
    ASSERT_TRUE(back) << refusal(back);
    EXPECT_FALSE(b.in_space(walk, [&](const auto* sp) { return sp->has_left(b.id); }));
    // A missing role is read as 0 and fails the comparison. At least 2 means that Bob is back as
    // an admin or more, not as a plain member.
    EXPECT_GE(b.in_space(walk, [&](const auto* sp) { return sp->role_of(b.id).value_or(0); }), 2u);
    EXPECT_EQ(refusal(groups::rejoin(b.hub(), named("Walk"))), "you are in Walk already");

    // A plain member who left cannot come back alone.
    ASSERT_TRUE(groups::leave(c.hub(), named("Walk"), {}, false));
    // Carol had role 1, so her return is refused, where Bob, the owner, could add himself back.
    EXPECT_EQ(refusal(groups::rejoin(c.hub(), named("Walk"))),
              "only an owner or admin of Walk can add themselves back: ask one of them to add you");
}

TEST_F(GroupsWalk, DeclinedOffersLeaveTheListsAndAreNotFetched) {
    // Only the wait in found_on matters here: the offer has to be on A before it can be declined.
    const auto on_a = found_on(a);
    ASSERT_TRUE(groups::decline(a.hub(), named("Walk")));
    ASSERT_TRUE(until([&] { return !a.offered("Walk"); }));
    const std::vector<Ref> with_a{id_ref(a.id)};
    auto picnic = groups::create(b.hub(), "Picnic", with_a, false);
    ASSERT_TRUE(picnic);
    // Once Picnic shows on A, an offer B wrote after Walk's has arrived, so the work list below is
    // read with both known to A.
    ASSERT_TRUE(until([&] { return a.offered("Picnic"); }, 30s));
    // Held from here to the end of the test, so the work list is read from one unchanging state;
    // nothing below goes through the hub.
    auto core = a.hub().core();
    const auto work = groups::offered_fetches(*core);
    EXPECT_TRUE(std::ranges::none_of(work, [&](const auto& w) { return w.label == walk; })) << "declined";
    EXPECT_TRUE(std::ranges::none_of(work, [&](const auto& w) { return w.label == picnic->id; })) << "held already";
}

TEST_F(GroupsWalk, CallsAskWhoIsRungAndWhatRingsAreFor) {
    const auto on_a = found_on(a);
    // With the offer alone, offered_ring names Walk and shared_group gives nothing. After the join
    // further down the two change places, so a ring is for an offered group or for a joined one,
    // not for both.
    EXPECT_EQ(groups::offered_ring(a.hub(), walk, b.id), "Walk");
    EXPECT_EQ(groups::shared_group(a.hub(), walk, b.id), std::nullopt);
    EXPECT_TRUE(groups::only_offered(a.hub(), walk));
    EXPECT_TRUE(groups::may_be_offered(a.hub(), Key32{9}, b.id)) << "a group not held yet may arrive";
    // Carol is a member of Walk, but that does not help: an offer to A has to come from one of A's
    // contacts, and Carol is not one.
    EXPECT_FALSE(groups::may_be_offered(a.hub(), walk, c.id)) << "not a contact";
    const auto about = groups::call_about(a.hub(), walk, b.id);
    ASSERT_TRUE(about);
    // True while Alice has only the offer; the next test shows it false once she has joined.
    EXPECT_TRUE(about->joins);
    ASSERT_TRUE(about->caller);
    EXPECT_EQ(about->caller->name, "Bob");
    ASSERT_EQ(about->admins.size(), 1u);
    EXPECT_EQ(about->admins[0].role, "owner");
    ASSERT_TRUE(a.join(on_a, false));
    EXPECT_EQ(groups::offered_ring(a.hub(), walk, b.id), std::nullopt);
    EXPECT_EQ(groups::shared_group(a.hub(), walk, b.id), "Walk");

    const auto ring = [&](std::vector<Ref> who) { return refusal(groups::to_ring(b.hub(), walk, who)); };
    EXPECT_EQ(ring({}), "`ring` names someone to ring");
    // The refusal repeats the reference as it was given: the name here, the id in hex on the next
    // line, and "Zed" further down.
    EXPECT_EQ(ring({named("Bob")}), "Bob is you: you are not rung") << "by the name of one's own member node";
    EXPECT_EQ(ring({id_ref(b.id)}), velkaron_interface::hex(b.id) + " is you: you are not rung");
    // Alice by name and Alice by id are the same person, so two references give one person to
    // ring.
    const auto twice = groups::to_ring(b.hub(), walk, std::vector<Ref>{named("Alice"), id_ref(a.id)});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 1u);
    EXPECT_EQ(ring({named("Zed")}), "Zed cannot be rung: nobody in it is called Zed");

    auto alone = groups::create(c.hub(), "Alone", {}, false);
    ASSERT_TRUE(alone);
    // Carol is the only member of this group, so it has no sessions, although her hub is in touch
    // with Bob.
    EXPECT_TRUE(groups::member_sessions(c.hub(), alone->id).empty());
}

TEST_F(GroupsWalk, CallAboutPutsTheOwnerBeforeTheAdmins) {
    const auto on_a = found_on(a);
    // Both are raised in a single write straight into the space. add_member for someone who is in
    // the group already gives them the new role, here 2, so Walk then has an owner and two admins.
    ASSERT_TRUE(b.hub().write_and_push(walk, {velkarond::core::SpaceOp::add_member(a.id, 2),
                                              velkarond::core::SpaceOp::add_member(c.id, 2)}));
    ASSERT_TRUE(until(
        [&] {
            const auto about = groups::call_about(a.hub(), walk, c.id);
            // A sees the change only when B's write has arrived. Before that the owner alone is
            // counted, so the size has to grow from 1 to 3.
            return about && about->admins.size() == 3;
        },
        30s));
    const auto about = groups::call_about(a.hub(), walk, c.id);
    ASSERT_TRUE(about);
    EXPECT_EQ(about->name, "Walk");
    EXPECT_TRUE(about->joins);
    EXPECT_TRUE(about->reach) << "what joining would tell, for one not joined";
    ASSERT_EQ(about->admins.size(), 3u);
    EXPECT_EQ(about->admins[0].role, "owner");
    EXPECT_EQ(about->admins[0].name, "Bob");
    EXPECT_EQ(about->admins[1].role, "admin");
    EXPECT_EQ(about->admins[2].role, "admin");
    // The two admins may come in either order, so their names are compared as a set. Alice's own
    // entry is called "You" on her hub.
    std::set<std::string> admins{about->admins[1].name, about->admins[2].name};
    EXPECT_EQ(admins, (std::set<std::string>{"You", "Carol"}));
    ASSERT_TRUE(about->caller);
    EXPECT_EQ(about->caller->name, "Carol");
    EXPECT_EQ(groups::call_about(a.hub(), Key32{9}, b.id), std::nullopt) << "a group not held";
    ASSERT_TRUE(a.join(on_a, false));
    // No caller is given and Alice is in the group by now, so the parts about joining and about
    // the caller are all empty or false.
    const auto joined = groups::call_about(a.hub(), walk, std::nullopt);
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined->joins);
    EXPECT_FALSE(joined->reach);
    EXPECT_FALSE(joined->caller);
}

}  // namespace groups_walk_test

namespace groups_walk_test {

// "Added", made by B with A, C added once A had joined it: a member who
// came after the group's first epoch began.
class GroupsWalkAdded : public GroupsWalk {
  protected:
    // The order makes C a later member: A joins before C is added. When this ends, C's copy shows
    // a role for C, but C has not joined yet; join_c does that.
    void SetUp() override {
        GroupsWalk::SetUp();
        // A fatal failure in the base SetUp only returns from it, and the steps below need its
        // hubs and contacts.
        if (HasFatalFailure()) return;
        const std::vector<Ref> first{id_ref(a.id)};
        auto made = groups::create(b.hub(), "Added", first, false);
        ASSERT_TRUE(made) << made.error().message();
        added = made->id;
        ASSERT_TRUE(a.join(found(a), false));
        const std::vector<Ref> later{id_ref(c.id)};
        ASSERT_TRUE(groups::add(b.hub(), id_ref(added), later, std::nullopt));
        ASSERT_TRUE(until([&] { return c.in_space(added, [&](const auto* sp) { return sp && sp->role_of(c.id); }); },
                          30s));
    }

    // C joins, and writes in the group for the first time as it does; with
    // `without`, that person's identity state is left out of C's core the
    // while, as before their log has arrived.
    void join_c(std::optional<Key32> without = std::nullopt) {
        const auto on_c = found(c);
        // Dropped only after found() has seen the group on C, so that the join alone runs without
        // that person's state.
        if (without) drop_state(*without);
        auto joined = c.join(on_c);
        // Put back before the join's result is asserted, so a failed join does not leave C's core
        // short of a state. read_logs comes first: judge_all would otherwise still go by the
        // shortened set.
        if (without) {
            auto core = c.hub().core();
            core->read_logs();
            core->judge_all();
        }
        ASSERT_TRUE(joined);
        ASSERT_TRUE(groups::ready_to_write(c.hub(), added));
    }
    void drop_state(const Key32& who) {
        auto core = c.hub().core();
        // Takes the state out of memory only, so read_logs can bring it back later. Null entries
        // are passed over, and judging anew makes the core go by what is left.
        std::erase_if(core->states, [&](const auto& s) { return s && s->identity == who; });
        core->judge_all();
    }

    groups::Found found(Person& p) {
        EXPECT_TRUE(until([&] { return groups::find_among(p.hub(), id_ref(added), false).has_value(); }, 30s))
            << p.name;
        // Looked up once more, because the wait only tells whether the group was found and not
        // what was found.
        auto f = groups::find_among(p.hub(), id_ref(added), false);
        return f ? *f : groups::Found{};
    }

    // A message C writes under the core lock, kept from its peers; `without`
    // leaves that person's identity state out of C's core for the write, as
    // before their log has arrived.
    // One message written into the group by the core given, held locked by the caller.
    velkarond::core::Writes write_one(velkarond::core::Core& core, std::string_view text) {
        // Nothing is pushed from here: the entry's bytes are in the result, and the caller decides
        // when a peer gets them. If the group is not open the result is empty, with no error set,
        // so callers check the number of entries.
        const auto* space = velkarond::core::open_in(core.holders, added);
        if (!space) return {};
        std::vector<velkarond::core::SpaceOp> ops;
        ops.push_back(rel::create_with(*rel::conversation(*space), text, std::nullopt, {}));
        return core.write(added, std::move(ops));
    }

    // Returns the bytes of the one entry written, or none if nothing was written. Dropping the
    // state, writing and reading the logs back happen in one hold of C's core, so nothing else in
    // C's hub works with the shortened set.
    std::vector<std::uint8_t> written_by_c(std::string_view text, std::optional<Key32> without = std::nullopt) {
        velkarond::core::Writes writes;
        {
            auto core = c.hub().core();
            if (without) {
                // Done in place and not through drop_state, which takes the core itself while this
                // block already holds it.
                std::erase_if(core->states, [&](const auto& s) { return s && s->identity == *without; });
                core->judge_all();
            }
            writes = write_one(*core, text);
            if (without) {
                core->read_logs();
                core->judge_all();
            }
        }
        EXPECT_FALSE(writes.error) << writes.error->message();
        // Only the first entry is returned, so a second one would go unnoticed by the caller
        // without this check.
        EXPECT_EQ(writes.written.size(), 1u);
        return writes.written.empty() ? std::vector<std::uint8_t>{} : std::move(writes.written.front().bytes);
    }

    // The texts of the group's messages that `p` can read.
    std::set<std::string> texts_on(Person& p) {
        // A set, so the order of arrival does not matter and equal texts count once. A group that
        // is not open gives an empty set, which keeps a wait for certain texts going.
        return p.in_space(added, [](const auto* sp) {
            std::set<std::string> out;
            if (sp) {
                for (const auto& m : rel::messages(*sp)) out.insert(m.text);
            }
            return out;
        });
    }

    Key32 added{};
};

// C writes while A's identity log is not on C's device yet: the entry must
// not start an epoch that A is shut out of. Once the log is there, C's next
// entry starts the epoch C's own key asks for, and A reads that too.
TEST_F(GroupsWalkAdded, WhatALaterMemberWritesBeforeAndAfterAnotherMembersLogArrivesIsReadByAll) {
    // A's state is left out both for the join and for the first message; written_by_c restores it
    // at its end, so say() below already writes with it in place.
    join_c(a.id);
    if (HasFatalFailure()) return;
    auto before = written_by_c("before", a.id);
    ASSERT_FALSE(before.empty());
    // written_by_c keeps the entry from the peers, so it is pushed by hand here, ahead of the one
    // that say() writes and pushes itself.
    c.hub().push(added, {std::move(before)});
    c.say(added, "after");
    const std::set<std::string> both{"before", "after"};
    for (Person* p : {&a, &b}) {
        EXPECT_TRUE(until([&] { return texts_on(*p) == both; }, 30s)) << p->name;
        // Having both texts is not enough: an entry still waiting for a key would show that
        // something was written which this person cannot open.
        EXPECT_TRUE(p->hub().core()->holders.at(added).waiting.empty()) << p->name << " holds entries it cannot open";
    }
}

// An entry under an epoch whose starting entry has not come yet waits, and
// the set says so, so that the entry that carries the key is asked for.
TEST_F(GroupsWalkAdded, AnEntryWaitingForItsEpochsKeyLeavesTheSpaceWaiting) {
    join_c();
    if (HasFatalFailure()) return;
    // A holds all that C does, so the two entries wait for nothing else, and
    // C knows every member's key, so the epoch the flag starts is sealed for
    // A too; the flag and both entries in one hold of C's core, since an
    // entry of C's own written in between would start the epoch in their place.
    velkarond::core::Writes rotation_written;
    velkarond::core::Writes next_written;
    // This predicate also does the work: on the try that succeeds it writes both entries and ends
    // the wait. The earlier returns come before any write, so a failed try leaves nothing behind.
    ASSERT_TRUE(until([&] {
        // A's core is free again after this line, since only the copied heads are kept; C's is
        // taken next and held through both writes.
        const auto here = a.hub().core()->heads(added);
        auto core = c.hub().core();
        if (here.empty() || here != core->heads(added)) return false;
        if (core->holders.at(added).member_keys_short) return false;
        core->holders.at(added).rotation_due_flag = true;
        // The flag makes this first write start the new epoch, and its entry carries the key. The
        // second is written under that epoch, so it cannot be opened without the first.
        rotation_written = write_one(*core, "one");
        next_written = write_one(*core, "two");
        return true;
    }, 30s));
    ASSERT_EQ(rotation_written.written.size(), 1u);
    ASSERT_EQ(next_written.written.size(), 1u);
    auto rotation = std::move(rotation_written.written.front().bytes);
    auto next = std::move(next_written.written.front().bytes);
    ASSERT_FALSE(rotation.empty());
    ASSERT_FALSE(next.empty());
    {
        auto core = a.hub().core();
        // The later entry goes in first. It is taken in without an error but waits, so the count
        // is 1; the entry with the key then brings it back to 0.
        ASSERT_TRUE(core->ingest_space(added, std::vector<std::vector<std::uint8_t>>{next}));
        EXPECT_EQ(core->holders.at(added).waiting.size(), 1u);
        EXPECT_TRUE(core->is_waiting(added));
        ASSERT_TRUE(core->ingest_space(added, std::vector<std::vector<std::uint8_t>>{rotation}));
        EXPECT_TRUE(core->holders.at(added).waiting.empty());
        EXPECT_FALSE(core->is_waiting(added));
    }
    // Both texts can be read, so the waiting entry was opened without being handed in again.
    // texts_on takes A's core itself, which is why the block above ends first.
    EXPECT_EQ(texts_on(a), (std::set<std::string>{"one", "two"}));
}

}  // namespace groups_walk_test
