// Two people's hubs on 127.0.0.1, discovery, port mapping and update checks
// off, driven only through their control sockets: Alice invites and Bob
// accepts, then each changes what they know of the other, and they talk.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "space/relationship.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/control_people.hpp"
#include "velkarond/tests/fixture.hpp"

namespace control_contacts_hubs_test {

namespace table = velkaron_interface::table;
using namespace std::chrono_literals;
using contact_people::Person;
using control_people::ask;
using control_people::id_of;
using control_people::named;
using control_people::Refused;
using own_devices::until;

// The hubs are started in SetUp but do not know each other yet. Tests call `befriend` themselves,
// because some need the state from before the two are contacts.
class ControlContactsHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* p : {&alice, &bob}) {
            p->start();
            // A fatal assertion inside `start` leaves that function alone, so the loop has to look
            // for it here, or it would go on with a hub that is not running.
            if (HasFatalFailure()) return;
        }
    }

    // Alice invites, Bob takes it up through his client; each then lists
    // the other, and their hubs are in touch as contacts.
    void befriend() {
        table::InviteArgs invite;
        invite.name = "Alice";
        auto code = ask<table::InviteReply>(alice, invite);
        ASSERT_TRUE(code) << code.error();
        // The code is handed over by the test itself, as people would pass it on outside the
        // program. The name in the invitation is the one bob then has for Alice.
        table::AcceptArgs accept;
        accept.code = code->code;
        auto accepted = ask<table::AcceptReply>(bob, accept);
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_EQ(accepted->name, "Alice");
        EXPECT_FALSE(accepted->recovery_of);
        // Either list may fill later than the other, so both are waited for before the hubs are
        // made to connect again.
        ASSERT_TRUE(until([&] { return !listed(alice).empty() && !listed(bob).empty(); }));
        // The exchange's session stays an invitation's until the next
        // check: dial again as contacts.
        const auto apart = contact_people::in_touch(alice, bob);
        // `in_touch` returns a text when it fails, so an empty result is the good one.
        ASSERT_FALSE(apart) << *apart;
    }

    // A failed request looks like an empty list. That suits the polling in `until`, which simply
    // asks again, but a caller that uses `at(0)` gets an exception. Refused contacts are included
    // when `all` is true.
    static std::vector<table::Contact> listed(Person& p, bool all = false) {
        table::ContactsArgs args;
        args.all = all;
        auto got = ask<table::ContactsReply>(p, args);
        return got ? got->contacts : std::vector<table::Contact>{};
    }
    // Alice's name of Bob, and the reverse.
    std::string bob_on_alice() { return listed(alice, true).at(0).name; }
    std::string alice_on_bob() { return listed(bob, true).at(0).name; }

    // For changes that should succeed. A refusal is recorded as a failure and an empty reply is
    // returned, so the test goes on and its later checks fail too.
    static table::ContactReply change(Person& p, table::ContactArgs args) {
        auto got = ask<table::ContactReply>(p, args);
        EXPECT_TRUE(got) << got.error();
        return got ? *got : table::ContactReply{};
    }
    // The counterpart of `change`: success is the failure here, and a default refusal is then
    // returned for the caller to compare.
    static Refused refused(Person& p, const table::ContactArgs& args) {
        auto got = ask<table::ContactReply>(p, args);
        EXPECT_FALSE(got);
        return got ? Refused{} : got.error();
    }

    Person alice{"Alice", "cc-alice"};
    Person bob{"Bob", "cc-bob"};
    TempDir files;
};

TEST_F(ControlContactsHubs, InvitationsAreMadeListedCancelledAndTakenUp) {
    // A `for` that names no contact is refused before anything is dialled.
    table::InviteArgs invite;
    auto first = ask<table::InviteReply>(alice, invite);
    ASSERT_TRUE(first) << first.error();
    table::AcceptArgs for_nobody;
    for_nobody.code = first->code;
    for_nobody.for_ = named("nobody");
    auto refused = ask<table::AcceptReply>(bob, for_nobody);
    ASSERT_FALSE(refused);
    // Status and text are compared together here; the later refusals are compared by their text.
    EXPECT_EQ(refused.error(), (Refused{1, "No contact called \"nobody\""}));
    auto made = ask<table::InvitationsReply>(alice, table::InvitationsArgs{});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->invitations.size(), 1u);
    // The code was not used up by the refused attempt, so it could still be taken up.
    EXPECT_EQ(made->invitations[0].used, 0u);
    EXPECT_TRUE(made->invitations[0].outstanding);

    table::CancelInvitationArgs cancel;
    cancel.id = id_of(made->invitations[0].id);
    ASSERT_TRUE(ask<table::Done>(alice, cancel));
    made = ask<table::InvitationsReply>(alice, table::InvitationsArgs{});
    // A cancelled invitation is not removed from the list; it stays there, marked as cancelled.
    ASSERT_TRUE(made && made->invitations.size() == 1u);
    EXPECT_TRUE(made->invitations[0].cancelled);
    EXPECT_FALSE(made->invitations[0].outstanding);

    // This makes a second invitation. With the cancelled one still listed, there are two to page
    // through.
    befriend();
    if (HasFatalFailure()) return;
    // Two invitations now: paged one at a time.
    table::InvitationsArgs one;
    one.limit = 1;
    auto page = ask<table::InvitationsReply>(alice, one);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->invitations.size(), 1u);
    EXPECT_TRUE(page->more);
    // `next` is the number of entries passed so far, and the next request gives it back as
    // `after`. With a limit of 1 the first page ends at 1, and the second page starts behind it.
    ASSERT_EQ(page->next, std::optional<std::uint64_t>(1));
    one.after = page->next;
    page = ask<table::InvitationsReply>(alice, one);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->invitations.size(), 1u);
    // The second page is full, yet nothing follows it, so `more` depends on what is left and not
    // on the page being full.
    EXPECT_FALSE(page->more);
}

TEST_F(ControlContactsHubs, MeTheContactsChangesAndTheSettingWords) {
    table::MeArgs me;
    me.name = "  Alice Two ";
    auto set = ask<table::MeReply>(alice, me);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->name, "Alice Two");
    EXPECT_TRUE(set->set);
    // Without a name the request just reads, so this shows that the trimmed name was kept and not
    // merely echoed.
    auto read = ask<table::MeReply>(alice, table::MeArgs{});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->name, "Alice Two");
    EXPECT_TRUE(read->set) << "the account holds the name";

    befriend();
    if (HasFatalFailure()) return;
    // A copy from before the rename. Its identity stays valid as a reference when the name
    // changes.
    const auto bob_row = listed(alice).at(0);

    // A name wins over a setting, which is then not read.
    table::ContactArgs rename;
    rename.who = id_of(bob_row.identity);
    rename.name = "Robert";
    rename.setting = "refuse";
    EXPECT_EQ(change(alice, rename).name, std::optional<std::string>("Robert"));
    // Asked for with `all`, since a refused contact would be missing from the plain list and
    // `at(0)` would throw before the check could report it.
    EXPECT_FALSE(listed(alice, true).at(0).refused);
    EXPECT_EQ(bob_on_alice(), "Robert");

    table::ContactArgs category;
    category.who = named("Robert");
    category.category = " Family ";
    EXPECT_EQ(change(alice, category).category, std::optional<std::string>("Family"));
    category.category = "..";
    EXPECT_EQ(refused(alice, category).text, "a category is a folder's name, so it cannot be \"..\"");

    // The whole expected state after a word, not just the flag it concerns, so a word that also
    // moved another flag would be caught.
    struct Word {
        const char* setting;
        bool trusted;
        bool refused;
        bool introductions;
    };
    // The state carries over from word to word, so the order matters. Bob starts trusted with
    // introductions on. "hosts-only" clears trust, "no-introductions" leaves both off, and the
    // next two bring them back one at a time. "refuse" then leaves the other two flags as they
    // were.
    for (const Word& w : {Word{"hosts-only", false, false, true}, Word{"no-introductions", false, false, false},
                          Word{"trust", true, false, false}, Word{"introductions", true, false, true},
                          Word{"refuse", true, true, true}, Word{"unrefuse", true, false, true}}) {
        table::ContactArgs args;
        args.who = named("Robert");
        args.setting = w.setting;
        (void)change(alice, args);
        const auto row = listed(alice, true).at(0);
        EXPECT_EQ(row.trusted, w.trusted) << w.setting;
        EXPECT_EQ(row.refused, w.refused) << w.setting;
        EXPECT_EQ(row.introductions, w.introductions) << w.setting;
    }
    table::ContactArgs bogus;
    bogus.who = named("Robert");
    bogus.setting = "bogus";
    EXPECT_EQ(refused(alice, bogus).text, "\"bogus\" is not a setting");

    // The hosts' forms refuse a refused contact by the reference given.
    table::ContactArgs refuse;
    refuse.who = named("Robert");
    refuse.setting = "refuse";
    (void)change(alice, refuse);
    // Both forms are tried, because taking hosts out is refused for a refused contact just as
    // naming them is.
    for (const char* word : {"name-hosts", "no-hosts"}) {
        table::ContactArgs hosts;
        hosts.who = named("Robert");
        hosts.setting = word;
        EXPECT_EQ(refused(alice, hosts).text, "you have refused Robert") << word;
        // Given by id, the refusal shows the whole identity in hex and not the name "Robert".
        hosts.who = id_of(bob.id);
        EXPECT_EQ(refused(alice, hosts).text, "you have refused " + velkaron_interface::hex(bob.id)) << word;
    }
    // Refused contacts are listed only when all are asked for.
    EXPECT_TRUE(listed(alice).empty());
    EXPECT_EQ(listed(alice, true).size(), 1u);
    // Lifts the refusal, after which the same "no-hosts" that was refused above is accepted and
    // answers "none".
    refuse.setting = "unrefuse";
    (void)change(alice, refuse);
    table::ContactArgs no_hosts;
    no_hosts.who = named("Robert");
    no_hosts.setting = "no-hosts";
    EXPECT_EQ(change(alice, no_hosts).named, std::optional<std::string>("none"));
}

TEST_F(ControlContactsHubs, PicturesAreTakenUpToTheirLimitAndCleared) {
    befriend();
    if (HasFatalFailure()) return;
    // Writes a file of exactly `size` bytes, header included. `size` must be at least 8, or the
    // unsigned subtraction below wraps round. The stream closes when the lambda returns, so the
    // file is complete by the time its path is used.
    const auto write = [&](const char* name, std::uint64_t size) {
        const auto path = files / name;
        std::ofstream out(path, std::ios::binary);
        // A PNG's first bytes, so the cache names it .png.
        const char head[] = "\x89PNG\r\n\x1a\n";
        // The length is given because the literal ends in a zero byte that is not part of the
        // header.
        out.write(head, 8);
        std::vector<char> rest(size - 8, 'p');
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
        return path.string();
    };
    // Tells whether a file whose name starts with "incoming-" is still in the hub's pictures
    // folder, where a failed change must not leave one behind.
    const auto incoming_left = [&] {
        const auto dir = alice.device.paths().data_dir / "pictures";
        // With an error code, a folder that does not exist gives an empty loop instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with("incoming-")) return true;
        return false;
    };
    table::ContactArgs args;
    args.who = id_of(bob.id);
    // The limit is 16 * 1024 * 1024 = 16777216 bytes. This file is one byte over and the next one
    // is exactly at the limit, which is still accepted.
    args.picture = write("big.png", 16'777'217);
    EXPECT_EQ(refused(alice, args).text, "that file is too big for a picture (16 MB at most)");
    EXPECT_FALSE(listed(alice).at(0).picture);

    args.picture = write("exact.png", 16'777'216);
    const auto set = change(alice, args);
    ASSERT_TRUE(set.picture);
    EXPECT_TRUE(set.picture->ends_with(".png")) << *set.picture;
    // The full size shows that the picture was not cut short on its way to the path in the reply.
    EXPECT_EQ(std::filesystem::file_size(*set.picture), 16'777'216u);
    EXPECT_EQ(set.name, std::optional<std::string>(bob_on_alice()));
    EXPECT_EQ(listed(alice).at(0).picture, set.picture);

    // Not a local file: looked up in the folder view, which has nothing there.
    args.picture = "Pictures/none.png";
    const auto missing = refused(alice, args);
    // The reason after the colon comes from the folder view's lookup, so the comparison stops
    // before it.
    EXPECT_TRUE(missing.text.starts_with("Pictures/none.png is not a file here: ")) << missing.text;
    EXPECT_FALSE(incoming_left());
    // The mask drops bits such as set-group-ID, which a parent folder can pass on. What remains
    // must be access for the owner alone.
    EXPECT_EQ(std::filesystem::status(alice.device.paths().data_dir / "pictures").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A blank path clears the picture. The reply to that carries neither a name nor a picture,
    // unlike the reply to setting one.
    args.picture = "  ";
    const auto cleared = change(alice, args);
    EXPECT_FALSE(cleared.name);
    EXPECT_FALSE(cleared.picture);
    EXPECT_FALSE(listed(alice).at(0).picture);
}

}  // namespace control_contacts_hubs_test

namespace control_contacts_hubs_test {

// Alice and Bob as contacts, and files of Alice's to attach.
class ControlConversationHubs : public ControlContactsHubs {
  protected:
    // Each conversation test starts with the two already contacts. If `befriend` fails fatally
    // here, GoogleTest does not run the test's body.
    void SetUp() override {
        ControlContactsHubs::SetUp();
        if (HasFatalFailure()) return;
        befriend();
    }
    std::string file(const char* name, const std::string& content) {
        const auto path = files / name;
        // The temporary stream is destroyed at the end of this statement, so the content is on
        // file before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    // Sends a text from `p`, with attachments given as local paths. A shorter `limit` lets a test
    // fail early where the hub might hang.
    static std::expected<table::SayReply, Refused> say(Person& p, const Key32& to, std::string text,
                                                        std::vector<std::string> attach = {},
                                                        std::chrono::seconds limit = 60s) {
        table::SayArgs args;
        args.who = id_of(to);
        args.text = std::move(text);
        // Left unset without files, so that a plain text is sent as a request with no attachment
        // list at all.
        if (!attach.empty()) args.attach = std::move(attach);
        return ask<table::SayReply>(p, args, limit);
    }
    // Without `before` the page holds the newest messages; with it, the ones older than that
    // message, which is itself left out.
    static std::expected<table::MessagesReply, Refused> messages(Person& p, const Key32& with,
                                                                  std::optional<std::uint64_t> limit = std::nullopt,
                                                                  std::optional<table::Message> before = {}) {
        table::MessagesArgs args;
        args.who = id_of(with);
        args.limit = limit;
        if (before) args.before = id_of(before->id);
        return ask<table::MessagesReply>(p, args);
    }
    // Waits until `p` lists `n` messages with `with`.
    static bool holds(Person& p, const Key32& with, std::size_t n) {
        // The count has to match exactly. A deleted message is not listed, so it does not count
        // towards `n`.
        return until([&] {
            auto got = messages(p, with);
            return got && got->messages.size() == n;
        });
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(ControlConversationHubs, AttachmentsAreSaidThenSavedOnTheOtherHub) {
    const std::string one(300'000, 'a');
    const std::string two = "second file";
    auto said = say(alice, bob.id, "two files", {file("one.bin", one), file("two.txt", two)});
    ASSERT_TRUE(said) << said.error();
    // Files travel only with a session, whoever is connected.
    EXPECT_EQ(said->reachable, std::optional<bool>(false));
    // Delivery to the other hub takes its own time after `say` has answered, so bob's list is
    // polled before it is read.
    ASSERT_TRUE(holds(bob, alice.id, 1));
    const auto message = messages(bob, alice.id)->messages.at(0);
    ASSERT_EQ(message.attachments.size(), 2u);
    EXPECT_EQ(message.attachments[0].name, "one.bin");
    EXPECT_EQ(message.attachments[1].name, "two.txt");

    TempDir saves;
    table::SaveAttachmentArgs save;
    save.who = id_of(alice.id);
    save.id = id_of(message.id);
    save.to = (saves / "first").string();
    // Without `index`, the first.
    auto saved = ask<table::SaveReply>(bob, save);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path, *save.to);
    EXPECT_EQ(saved->size, one.size());
    EXPECT_EQ(read(saves / "first"), one);

    // The index counts from zero, so 1 is the second file.
    save.index = 1;
    save.to = (saves / "second").string();
    saved = ask<table::SaveReply>(bob, save);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read(saves / "second"), two);

    // An existing target is left as it is.
    std::ofstream(saves / "taken") << "mine";
    save.to = (saves / "taken").string();
    auto again = ask<table::SaveReply>(bob, save);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, *save.to + " is there already");
    EXPECT_EQ(read(saves / "taken"), "mine");
    // So is a leftover temporary file, and the save fails.
    std::ofstream(saves / "left.part") << "half";
    save.to = (saves / "left").string();
    again = ask<table::SaveReply>(bob, save);
    ASSERT_FALSE(again);
    // The system's reason follows the colon and is not compared.
    EXPECT_TRUE(again.error().text.starts_with("cannot save it at " + *save.to + ": ")) << again.error();
    EXPECT_EQ(read(saves / "left.part"), "half");
    EXPECT_FALSE(std::filesystem::exists(saves / "left"));

    // The message has two attachments, so index 2 is the first one past the end.
    save.index = 2;
    save.to = (saves / "third").string();
    again = ask<table::SaveReply>(bob, save);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "that message has no such attachment");
}

// Neither a folder nor a FIFO is a file: refused before anything is
// written, and a FIFO with no writer is not waited for.
TEST_F(ControlConversationHubs, WhatIsNotAFileWritesNoMessage) {
    std::filesystem::create_directory(files / "folder");
    // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would
    // never return.
    ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
    for (const char* name : {"folder", "fifo"}) {
        const auto path = (files / name).string();
        // The good file comes first, which shows that one bad path refuses the whole message. The
        // limit of 20 seconds turns a wait on the FIFO into a failure.
        auto said = say(alice, bob.id, "not a file", {file("ok.txt", "fine"), path}, 20s);
        ASSERT_FALSE(said) << name;
        EXPECT_EQ(said.error().text, path + " is not a file");
        auto listed = messages(alice, bob.id);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_TRUE(listed->messages.empty()) << name;
    }
    // A text without files still goes through after the refusals, and it counts as reachable where
    // the message with files did not.
    auto said = say(alice, bob.id, std::string(400, 'x'));
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(said->reachable, std::optional<bool>(true));
}

// Hosts-only and naming a host where they talk: a text of 400 bytes
// reaches them, one of 401 does not.
TEST_F(ControlConversationHubs, AHostsOnlyContactNamingAHostTakesShortTexts) {
    namespace rel = velkaron_space::relationship;
    const auto space = alice.contacts().at(0).relationship;
    // The host and its token are made up. The test needs bob to name a host in the relationship,
    // not a host that answers.
    rel::Reach theirs;
    theirs.host.fill(3);
    theirs.token.fill(3);
    // Written on bob's hub, because the entry says where bob himself can be reached.
    ASSERT_TRUE(bob.hub()->write_and_push(space, {rel::set_reach(bob.id, std::span(&theirs, 1))}));
    // Alice judges by her own copy of the relationship, so the test waits until the entry has
    // arrived there. The space may not be open yet, hence the check for null.
    ASSERT_TRUE(until([&] {
        auto core = alice.hub()->core();
        const auto* held = velkarond::core::open_in(core->holders, space);
        return held && !rel::reach_of(*held, bob.id).empty();
    }));
    table::ContactArgs hosts_only;
    hosts_only.who = id_of(bob.id);
    hosts_only.setting = "hosts-only";
    (void)change(alice, hosts_only);
    // The limit on length is tested for a contact without trust, so the setting must have taken
    // hold first.
    ASSERT_FALSE(listed(alice).at(0).trusted);
    for (const auto& [size, reachable] : {std::pair{400, true}, std::pair{401, false}}) {
        // Both texts are accepted by `say`; the length decides just what `reachable` tells the
        // sender.
        auto said = say(alice, bob.id, std::string(static_cast<std::size_t>(size), 'x'));
        ASSERT_TRUE(said) << said.error();
        EXPECT_EQ(said->reachable, std::optional<bool>(reachable)) << size;
    }
}

TEST_F(ControlConversationHubs, MessagesPageBackFromTheNewest) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(say(alice, bob.id, "m" + std::to_string(i)));
    auto page = messages(alice, bob.id, 2);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->messages.size(), 2u);
    // The page is cut from the newest end but runs from older to newer, so of m0 to m4 it holds m3
    // and then m4.
    EXPECT_EQ(page->messages[0].text, "m3");
    EXPECT_EQ(page->messages[1].text, "m4");
    EXPECT_TRUE(page->more);
    // `next` is the id of the oldest message on the page, which is what the following request
    // passes as `before`.
    EXPECT_EQ(page->next, std::optional(page->messages[0].id));
    EXPECT_EQ(page->name, std::optional<std::string>(bob_on_alice()));

    // m3 itself is left out, so this page holds m1 and m2 and none is shown twice.
    page = messages(alice, bob.id, 2, page->messages[0]);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->messages.size(), 2u);
    EXPECT_EQ(page->messages[0].text, "m1");
    EXPECT_EQ(page->messages[1].text, "m2");
    EXPECT_TRUE(page->more);
    page = messages(alice, bob.id, 2, page->messages[0]);
    ASSERT_TRUE(page) << page.error();
    // One message is left for a limit of two. The start of the conversation is reached, so there
    // is no `next`.
    ASSERT_EQ(page->messages.size(), 1u);
    EXPECT_EQ(page->messages[0].text, "m0");
    EXPECT_FALSE(page->more);
    EXPECT_FALSE(page->next);
}

TEST_F(ControlConversationHubs, EditDeleteReactAndMarkRead) {
    ASSERT_TRUE(say(alice, bob.id, "first"));
    ASSERT_TRUE(say(alice, bob.id, "second"));
    ASSERT_TRUE(holds(bob, alice.id, 2));
    // The ids come from Alice's list and are used in bob's requests below as well: a message has
    // the same id on both hubs.
    const auto mine = messages(alice, bob.id)->messages;

    table::EditMessageArgs edit;
    edit.who = id_of(bob.id);
    edit.id = id_of(mine[0].id);
    edit.text = "first, again";
    ASSERT_TRUE(ask<table::Done>(alice, edit));
    table::DeleteMessageArgs del;
    del.who = id_of(bob.id);
    del.id = id_of(mine[1].id);
    ASSERT_TRUE(ask<table::Done>(alice, del));
    // Bob may react, but not edit what Alice wrote.
    table::ReactArgs react;
    react.who = id_of(alice.id);
    react.id = id_of(mine[0].id);
    react.text = "ok";
    // Waits until both the edit and the deletion have reached bob: one message left, with the new
    // text. Without this his reaction could be asked for before his hub has the message in its
    // final state.
    ASSERT_TRUE(until([&] {
        auto seen = messages(bob, alice.id);
        return seen && seen->messages.size() == 1 && seen->messages[0].text == "first, again";
    }));
    ASSERT_TRUE(ask<table::Done>(bob, react));
    // Reuses the edit from above, now sent by bob about his conversation with Alice. The message
    // id is unchanged, so it is her message that he tries to alter.
    edit.who = id_of(alice.id);
    auto not_mine = ask<table::Done>(bob, edit);
    ASSERT_FALSE(not_mine);
    EXPECT_EQ(not_mine.error().text, "only what you wrote can be changed");
    // The reaction has to travel back to Alice's hub, so her list is polled for it.
    ASSERT_TRUE(until([&] {
        auto seen = messages(alice, bob.id);
        return seen && seen->messages.size() == 1 && seen->messages[0].reactions.size() == 1;
    }));

    // With read markers on, the mark goes into the conversation; off, into
    // Bob's own account.
    table::MarkReadArgs mark;
    mark.who = id_of(alice.id);
    auto marked = ask<table::MarkReadReply>(bob, mark);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->marked);
    EXPECT_FALSE(marked->kept);
    table::ReadMarkersArgs off;
    off.on = false;
    ASSERT_TRUE(ask<table::ReadMarkersReply>(bob, off));
    // A new message gives the second mark something that the first did not cover.
    ASSERT_TRUE(say(alice, bob.id, "third"));
    // Two are listed: the edited first one and this one. The deleted second message is not among
    // them.
    ASSERT_TRUE(holds(bob, alice.id, 2));
    marked = ask<table::MarkReadReply>(bob, mark);
    ASSERT_TRUE(marked) << marked.error();
    // The two flags trade places: with markers off the mark is kept for bob himself and not put
    // where Alice could see it.
    EXPECT_FALSE(marked->marked);
    EXPECT_TRUE(marked->kept);
}

}  // namespace control_contacts_hubs_test
