// The application interface on a running hub, reached over its socket.

#include <sys/stat.h>

#include "encoding/text.hpp"
#include "space/entry.hpp"
#include "velkarond/control/app_handlers.hpp"
#include "velkarond/tests/apps_hub.hpp"

namespace {

// Hub and client run in this one process, so its own executable path is what the hub should report
// for a connection from program(). The tests also use it as the program's key when they ask
// apps::visible and apps::space_handle directly.
std::string app_self_path() { return *apps::program_at("/proc/self/exe"); }

// The rows share one connection, so a refusal must leave the socket open and in step: one message
// in, one reply out. The request number is checked before the hello, which is why request 12 gets
// 3 (no such request) here and not 5 (hello first).
TEST_F(AppsHub, RefusesMalformedMessages) {
    auto p = program();
    // A row holds its label for failure output, the raw message, the status due and the text due.
    // Messages are kept as bytes, not as a Record, so that one of them can be something that does
    // not decode.
    const std::vector<std::tuple<const char*, Bytes, std::uint64_t, std::string>> cases{
        {"no key 0", Record().with(1, std::uint64_t{1}).encode(), 2, "a request's key 0 is its number"},
        {"negative", Record().with(0, std::int64_t{-1}).encode(), 2, "a request's key 0 is its number"},
        {"text", Record().with(0, std::string("1")).encode(), 2, "a request's key 0 is its number"},
        {"no record", Bytes{0xff, 0x00}, 2, "not one canonical record"},
        {"watch first", app_req(2).encode(), 5, "say hello first"},
        {"request 12", app_req(12).encode(), 3, "there is no request 12"},
        {"request 0", app_req(0).encode(), 3, "there is no request 0"},
        {"spaces first", app_req(5).encode(), 5, "say hello first, with your documents"},
        {"documents text", app_req(1).with(2, std::string("x")).encode(), 2, "documents are a list of bytes"},
        {"document integer", app_req(1).with(2, Value::list({Value(std::uint64_t{1})})).encode(), 2, "a document is bytes"},
    };
    for (const auto& [what, bytes, code, text] : cases) {
        send_bytes(p, bytes);
        const Record r = next(p);
        EXPECT_EQ(status(r), code) << what;
        EXPECT_EQ(message(r), text) << what;
    }
    // Three bytes pass the shape check, since a document is bytes, but they make no document. The
    // status is therefore 1 and not the 2 of a malformed request. The next request still gets 5,
    // which shows that a failed hello does not count as a hello.
    const auto bad = hello(p, {Bytes{1, 2, 3}});
    EXPECT_EQ(status(bad), 1u);
    EXPECT_EQ(status(ask(p, app_req(5))), 5u) << "a refused hello changes nothing";
}

TEST_F(AppsHub, HelloTellsVersionRootsAndPath) {
    auto p = program();
    const Bytes doc = app_document();
    const Record r = hello(p, {doc});
    ASSERT_EQ(status(r), 0u) << message(r);
    EXPECT_EQ(r.uint(2).value_or(0), 1u);
    // The version is spelled out here, so this line has to change whenever the hub reports a new
    // one.
    EXPECT_EQ(r.text(3).value_or(""), "0.1.31");
    ASSERT_TRUE(r.list(4));
    ASSERT_EQ(r.list(4)->size(), 1u);
    // The client works out the root from the document's bytes with name_of, so this holds only if
    // the hub names the same bytes in the same way.
    EXPECT_EQ(*(app_list(r, 4))[0].as_bytes(), app_root(doc));
    EXPECT_EQ(r.text(5).value_or(""), app_self_path());
    // Absent and empty are told apart: key 6 must be missing, while key 7 must be there as a list
    // with nothing in it, because this program has no approved space yet.
    EXPECT_FALSE(r.contains(6));
    EXPECT_TRUE(r.list(7) && r.list(7)->empty());
    EXPECT_EQ(status(ask(p, app_req(2))), 0u) << "watch after hello";
}

TEST_F(AppsHub, NewSpaceWriteAndNodes) {
    auto p = program();
    const Bytes doc = app_document();
    // The blanks and the tab are there to be tidied: the ends are trimmed and inner runs become
    // one space, so the question further down shows "My notes". The space's name, sent with blanks
    // around it, comes back as "Trip" in the same way.
    ASSERT_EQ(status(hello(p, {doc}, "  My\t  notes ")), 0u);
    // This is sent without waiting for a reply, because the reply comes only after the user has
    // answered. Using ask here would sit in next until the deadline and throw.
    send(p, app_req(4).with(1, app_root(doc)).with(2, std::string("  Trip ")));
    const auto waiting = apps::questions(*hub);
    // The hub raises the question in its own time after the send, so the test polls for it. The
    // assertion also guards the front() below, which needs a list that is not empty.
    ASSERT_TRUE(apps_soon([&] { return !apps::questions(*hub).empty(); }));
    const auto q = apps::questions(*hub).front();
    EXPECT_EQ(q.asks, "new-space");
    EXPECT_EQ(q.name, "My notes");
    EXPECT_EQ(q.what, "My notes wants to start a notes: Trip. It will be able to see and change it, and no other. "
                      "Any program on this device could read all of your Velkaron data.");
    ASSERT_EQ(say(true), 0u) << last_failure;
    const Record made = next(p);
    ASSERT_EQ(status(made), 0u) << message(made);
    const Bytes space = app_bytes(made, 2);
    ASSERT_EQ(space.size(), 16u);

    const Record listed = ask(p, app_req(5));
    ASSERT_EQ(status(listed), 0u) << message(listed);
    ASSERT_EQ(listed.list(2)->size(), 1u);
    // This refers into listed and copies nothing, so listed has to stay alive and unchanged until
    // the last use of row, at the owner check below.
    const Record& row = *(app_list(listed, 2))[0].as_record();
    EXPECT_EQ(app_bytes(row, 1), space);
    EXPECT_EQ(row.text(2).value_or(""), "Trip");
    EXPECT_EQ(row.uint(5).value_or(0), 1u);

    const Record members = ask(p, app_req(6).with(1, space));
    ASSERT_EQ(status(members), 0u) << message(members);
    ASSERT_EQ(members.list(2)->size(), 1u);
    const Record& me_row = *(app_list(members, 2))[0].as_record();
    EXPECT_EQ(me_row.text(3).value_or(""), "owner");
    EXPECT_EQ(me_row.uint(4).value_or(0), 1u);
    // The only member of a new space is the user who made it. The handle is kept because it is
    // used three times more: as the space's owner, as the member value in the notes written, and
    // as the author the listing gives for them.
    const Bytes me = app_bytes(me_row, 1);
    EXPECT_EQ(app_bytes(row, 4), me) << "the owner's handle";

    // Sixteen zero bytes as the parent put a note at the top of the space and not under another
    // note.
    const Bytes top(16, 0);
    // The fields follow app_document: key 1 is the title, a text, and key 2 is "who", a member. A
    // member is given by its handle, so me fits here, while the 32 bytes tried in the refused
    // table do not.
    const auto create = [&](std::string title) {
        return Value(Record()
                         .with(0, std::uint64_t{32})
                         .with(1, std::uint64_t{1})
                         .with(2, top)
                         .with(3, std::string("n"))
                         .with(4, Record().with(1, std::move(title)).with(2, me)));
    };
    // Two ops travel in one write, and the reply gives one id for each. The write is still
    // reported as "waiting", yet the listing that follows already finds both notes, so reading
    // does not depend on that state changing.
    const Record wrote = ask(p, app_req(8).with(1, space).with(2, Value::list({create("one"), create("two")})));
    ASSERT_EQ(status(wrote), 0u) << message(wrote);
    ASSERT_EQ(wrote.list(2)->size(), 2u);
    EXPECT_EQ(wrote.text(3).value_or(""), "waiting");

    // Key 3 narrows the listing to one kind of node, here kind 1, the one both notes were created
    // with.
    const Record nodes = ask(p, app_req(7).with(1, space).with(3, std::uint64_t{1}));
    ASSERT_EQ(status(nodes), 0u) << message(nodes);
    ASSERT_EQ(nodes.list(2)->size(), 2u);
    for (const Value& n : app_list(nodes, 2)) {
        const Record& node = *n.as_record();
        EXPECT_EQ(node.uint(6).value_or(0), 1u) << "fits";
        EXPECT_EQ(app_bytes(node, 8), me);
        bool member_given = false;
        for (const Value& f : app_list(node, 5))
            if (f.as_record()->uint(1).value_or(0) == 2) member_given = app_bytes(*f.as_record(), 2) == me;
        EXPECT_TRUE(member_given);
    }
    // The ids are compared as sets, so the test does not depend on the order in which nodes are
    // listed.
    std::set<Bytes> ids{*(app_list(wrote, 2))[0].as_bytes(), *(app_list(wrote, 2))[1].as_bytes()};
    std::set<Bytes> listed_ids;
    for (const Value& n : app_list(nodes, 2)) listed_ids.insert(app_bytes(*n.as_record(), 1));
    EXPECT_EQ(ids, listed_ids);
    // The sequence in the reply marks the state just listed. Given back as key 4 it asks for what
    // came later, so the mark itself is excluded, and with no write in between the answer is an
    // empty list, not a missing one.
    const std::uint64_t seq = nodes.uint(3).value_or(0);
    const Record none = ask(p, app_req(7).with(1, space).with(4, seq));
    EXPECT_TRUE(none.list(2) && none.list(2)->empty()) << "nothing since now";

    // The codes separate a wrong shape (2), a write without ops (1), a space the program may not
    // see (5) and a value that does not fit its field (6). The "unknown space" row has an empty op
    // list as well and still gets 5, so the space is looked up before the ops are counted.
    const std::vector<std::tuple<const char*, Record, std::uint64_t, std::string>> refused{
        {"identity for a member",
         app_req(8).with(1, space).with(2, Value::list({Value(Record()
                                                              .with(0, std::uint64_t{32})
                                                              .with(1, std::uint64_t{1})
                                                              .with(2, top)
                                                              .with(3, std::string("n"))
                                                              .with(4, Record().with(2, Bytes(32, 1))))})),
         6, "a member is given by its handle"},
        {"no ops", app_req(8).with(1, space).with(2, Value::list({})), 1, "a write has one op at least"},
        {"ops text", app_req(8).with(1, space).with(2, std::string("x")), 2, "ops are a list of records"},
        {"unknown space", app_req(8).with(1, Bytes(16, 3)).with(2, Value::list({})), 5,
         "no space this program may see has that handle"},
        {"short space", app_req(7).with(1, Bytes(15, 3)), 2, "a space is 16 bytes"},
        {"kind text", app_req(7).with(1, space).with(3, std::string("x")), 2, "a kind is a number or 32 bytes"},
        {"parent short", app_req(7).with(1, space).with(2, Bytes(3, 0)), 2, "a parent is 16 bytes"},
        {"since text", app_req(7).with(1, space).with(4, std::string("x")), 2, "field 4 is an unsigned integer"},
    };
    for (const auto& [what, r, code, text] : refused) {
        const Record got = ask(p, r);
        EXPECT_EQ(status(got), code) << what;
        EXPECT_EQ(message(got), text) << what;
    }
}

TEST_F(AppsHub, SecondProgramApprovesAndSeesReadOnly) {
    auto p = program();
    const Bytes doc = app_document();
    ASSERT_EQ(status(hello(p, {doc})), 0u);
    const Bytes first = new_space(p, doc);
    ASSERT_EQ(first.size(), 16u);

    auto other = program_at("/opt/other/notes");
    ASSERT_EQ(status(hello(other, {doc}, "Other")), 0u);
    // The exact comparison shows that the reply holds a status and nothing more. It also shows
    // that no question was raised, since ask would otherwise run into its deadline waiting for a
    // user. The same check after the approval shows that a space already approved is not asked
    // about again.
    EXPECT_EQ(ask(other, app_req(3)), Record().with(0, std::uint64_t{0})) << "nothing asked without key 3";
    // With no key 2 the program asks only to see the space. Sending key 2 as 1, as the file test
    // does, asks to change it too, and this difference is what the refused write below relies on.
    send(other, app_req(3).with(3, app_root(doc)));
    const auto n = question();
    const auto q = apps::questions(*hub).back();
    EXPECT_EQ(q.asks, "space");
    ASSERT_TRUE(q.spaces);
    ASSERT_EQ(q.spaces->size(), 1u);
    EXPECT_EQ(q.what, "Other wants to see a notes: Trip. Only the one you pick. "
                      "Any program on this device could read all of your Velkaron data.");
    // The answer names no space. One is enough to go without, as the question was just checked to
    // list exactly one.
    velkaron_interface::table::AppAnswerArgs yes;
    yes.id = n;
    yes.yes = true;
    ASSERT_EQ(answer(yes), 0u) << last_failure;
    const Record approved = next(other);
    ASSERT_EQ(status(approved), 0u) << message(approved);
    const Bytes seen = app_bytes(*approved.record(2).value(), 3);
    EXPECT_NE(seen, first) << "handles differ between programs";
    EXPECT_FALSE((*approved.record(2))->contains(2));
    // The op is an empty record, without even an op number, and the refusal is still about the
    // right to change. That right is checked before the ops are read.
    const Record write = ask(other, app_req(8).with(1, seen).with(2, Value::list({Value(Record())})));
    EXPECT_EQ(status(write), 5u);
    EXPECT_EQ(message(write), "this program may not change that space");
    EXPECT_EQ(ask(other, app_req(3).with(3, app_root(doc))), Record().with(0, std::uint64_t{0})) << "nothing left to ask";

    // A handle stays the same on a second connection.
    auto again = program();
    // Handles belong to the program's path and not to the connection, so a new connection from the
    // same path gets the first handle again. Key 7 of the hello reply lists what is approved
    // already, each entry with its handle under key 3.
    const Record hi = hello(again, {doc});
    ASSERT_EQ(hi.list(7)->size(), 1u);
    EXPECT_EQ(app_bytes(*(app_list(hi, 7))[0].as_record(), 3), first);

    namespace table = velkaron_interface::table;
    using velkarond::control::typed::Handler;
    auto listed = runtime.handle().block_on(Handler<table::ApprovalsArgs>::answer({}, hub));
    ASSERT_TRUE(listed);
    const auto shown = apps::list_approvals(*hub);
    ASSERT_EQ(shown.size(), 2u);
    // The order of the two approvals is not assumed. The index found here is used again on a fresh
    // listing after the revoke, which works because a revoked approval stays in the list at its
    // place, marked as revoked.
    const std::size_t theirs = shown[0].program == "/opt/other/notes" ? 0 : 1;
    EXPECT_TRUE(shown[theirs].this_device);
    EXPECT_EQ(shown[theirs].program, "/opt/other/notes");
    EXPECT_EQ(shown[theirs].covers, "Trip");
    EXPECT_FALSE(shown[theirs].change);
    // An approval can be named by the start of its id in hex, in either case. The test turns the
    // digits to upper case and gives the first 40, which stand for 20 bytes.
    std::string hex = velkaron_encoding::text::hex(shown[theirs].id);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(apps::revoke(*hub, velkaron_interface::typed::Reference::text(hex.substr(0, 40))));
    EXPECT_TRUE(apps::list_approvals(*hub)[theirs].revoked);
    EXPECT_TRUE(apps::revoke(*hub, velkaron_interface::typed::Reference::text(hex.substr(0, 40))))
        << "revoking again writes again";
    const auto both = apps::revoke(*hub, velkaron_interface::typed::Reference::text(""));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "more than one approval starts with ");
    // No hex digit is a z, so this prefix cannot match an approval whatever their ids are.
    const auto none = apps::revoke(*hub, velkaron_interface::typed::Reference::text("zz"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "there is no approval zz");
    // The program is still connected and has said hello, yet its handle now gets the status of a
    // space it was never given. A revoke thus works on open connections, without a new hello.
    EXPECT_EQ(status(ask(other, app_req(6).with(1, seen))), 5u) << "revoked: no longer visible";
}

TEST_F(AppsHub, FilesPutGetAndRefusals) {
    auto p = program();
    const Bytes doc = app_document();
    ASSERT_EQ(status(hello(p, {doc})), 0u);
    const Bytes space = new_space(p, doc);
    const Bytes second = new_space(p, doc, "Other trip");
    const auto from = dir.path() / "in.txt";
    write_file(from, "the file's words");
    // Only the path goes over the socket and the hub reads the file itself. The size in the reply
    // is the length of the text written above: "the file's words" has 16 bytes.
    const Record put = ask(p, app_req(9).with(1, space).with(2, from.string()));
    ASSERT_EQ(status(put), 0u) << message(put);
    const Bytes file = app_bytes(put, 2);
    EXPECT_EQ(put.uint(3).value_or(0), 16u);
    EXPECT_EQ(app_bytes(ask(p, app_req(9).with(1, space).with(2, from.string())), 2), file) << "the same file twice";

    const auto to = dir.path() / "out.txt";
    const Record got = ask(p, app_req(10).with(1, space).with(2, file).with(3, to.string()));
    ASSERT_EQ(status(got), 0u) << message(got);
    EXPECT_EQ(read_file(to), "the file's words");
    // A get never writes over something: the second one to the same path is refused, and the file
    // is read again to show that its words are unchanged.
    const Record twice = ask(p, app_req(10).with(1, space).with(2, file).with(3, to.string()));
    EXPECT_EQ(status(twice), 1u);
    EXPECT_TRUE(message(twice).find("is there already") != std::string::npos) << message(twice);
    EXPECT_EQ(read_file(to), "the file's words");

    const auto folder = dir.path() / "folder";
    std::filesystem::create_directory(folder);
    const auto link = dir.path() / "link";
    std::filesystem::create_symlink(from, link);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link leads to in.txt, which was accepted above, so its refusal shows that links are not
    // followed. Opening a pipe to read normally blocks until a writer comes, so the hub has to
    // refuse the fifo without waiting on it, or the reply would miss the deadline.
    for (const auto& bad : {folder, link, fifo}) {
        const Record r = ask(p, app_req(9).with(1, space).with(2, bad.string()));
        EXPECT_EQ(status(r), 1u);
        EXPECT_EQ(message(r), bad.string() + " is not a file");
    }
    // A file's handle counts only in the space it was put in. The same program may use both
    // spaces, yet the second knows nothing of the file, whether it is fetched (status 1) or set as
    // a note's file (status 6).
    const Record other_space = ask(p, app_req(10).with(1, second).with(2, file).with(3, (dir.path() / "x").string()));
    EXPECT_EQ(message(other_space), "no file of that space has that handle: list its nodes first");
    const Record wrong = ask(p, app_req(8).with(1, second).with(2, Value::list({Value(Record()
                                                                                    .with(0, std::uint64_t{32})
                                                                                    .with(1, std::uint64_t{1})
                                                                                    .with(2, Bytes(16, 0))
                                                                                    .with(3, std::string("n"))
                                                                                    .with(4, Record().with(3, file)))})));
    EXPECT_EQ(status(wrong), 6u);
    EXPECT_EQ(message(wrong), "no file of the space has that handle");

    // Another program handed this program's handle cannot use it.
    auto other = program_at("/opt/other/notes");
    ASSERT_EQ(status(hello(other, {doc})), 0u);
    // Change is asked for here so that the refused write at the end cannot be put down to a
    // missing right. What is left as the reason is the file handle, which was given to another
    // program.
    send(other, app_req(3).with(3, app_root(doc)).with(2, std::uint64_t{1}));
    // Two spaces of the application exist by now, so the answer has to name one. It names Trip,
    // which does hold the file, so the refusals below do not come from looking in the wrong space.
    ASSERT_EQ(say(true, [&] {
                  apps::Id id{};
                  for (const auto& v : apps::visible(*hub, app_self_path()))
                      if (apps::space_handle(*hub, app_self_path(), v.space) == apps::Handle{} || true)
                          if (apps::local_name(*hub->core(), v.space) == "Trip") id = v.space;
                  return id;
              }()),
              0u)
        << last_failure;
    const Bytes theirs = app_bytes(*next(other).record(2).value(), 3);
    ASSERT_EQ(theirs.size(), 16u);
    const Record borrowed = ask(other, app_req(10).with(1, theirs).with(2, file).with(3, (dir.path() / "y").string()));
    EXPECT_EQ(status(borrowed), 1u);
    EXPECT_EQ(message(borrowed), "no file of that space has that handle: list its nodes first");
    const Record borrowed_write = ask(other, app_req(8).with(1, theirs).with(2, Value::list({Value(Record()
                                                                                                .with(0, std::uint64_t{32})
                                                                                                .with(1, std::uint64_t{1})
                                                                                                .with(2, Bytes(16, 0))
                                                                                                .with(3, std::string("n"))
                                                                                                .with(4, Record().with(3, file)))})));
    EXPECT_EQ(message(borrowed_write), "no file of the space has that handle");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "y"));
}

TEST_F(AppsHub, ClosedPipeLeavesNoQuestion) {
    const Bytes doc = app_document();
    {
        auto p = program();
        ASSERT_EQ(status(hello(p, {doc})), 0u);
        send(p, app_req(4).with(1, app_root(doc)).with(2, std::string("Gone")));
        // Waiting until the question is there matters: without it the program could be gone before
        // the hub had asked, and the check for an empty list would pass without testing anything.
        // The block's end then closes the connection while the question is open.
        question();
    }
    EXPECT_TRUE(apps_soon([&] { return apps::questions(*hub).empty(); }));
}

// The hub must notice the close even while messages it has not handled lie in front of it. Request
// 12 does not exist, so the extra messages could bring nothing but refusals, and those are never
// read.
TEST_F(AppsHub, ClosedPipeBehindMoreMessagesLeavesNoQuestion) {
    // One more message is the one held back; six fill what the pipe reads
    // ahead and stay unread behind it when the program goes.
    const Bytes doc = app_document();
    for (const int more : {1, 6}) {
        SCOPED_TRACE(more);
        {
            auto p = program();
            ASSERT_EQ(status(hello(p, {doc})), 0u);
            send(p, app_req(4).with(1, app_root(doc)).with(2, std::string("Gone")));
            question();
            for (int i = 0; i < more; ++i) send(p, app_req(12));
        }
        EXPECT_TRUE(apps_soon([&] { return apps::questions(*hub).empty(); }));
    }
}

TEST_F(AppsHub, OneMessageReadAhead) {
    auto p = program();
    const Bytes doc = app_document();
    ASSERT_EQ(status(hello(p, {doc})), 0u);
    send(p, app_req(4).with(1, app_root(doc)).with(2, std::string("Held")));
    question();
    // Both messages arrive while the first request still waits for the user. They must be neither
    // lost nor answered early: the replies come in the order sent, first the user's no, then 12,
    // then 13.
    send(p, app_req(12));
    send(p, app_req(13));
    ASSERT_EQ(say(false), 0u) << last_failure;
    const Record first = next(p);
    EXPECT_EQ(message(first), "the person said no");
    EXPECT_EQ(message(next(p)), "there is no request 12");
    EXPECT_EQ(message(next(p)), "there is no request 13");
}

TEST_F(AppsHub, WatchSendsOneNoticePerPass) {
    auto p = program();
    const Bytes doc = app_document();
    ASSERT_EQ(status(hello(p, {doc})), 0u);
    const Bytes space = new_space(p, doc);
    // Watching needs a connection of its own, because requests on it are no longer answered. This
    // one comes from the same program, so it sees the same space under the same handle.
    auto w = program();
    ASSERT_EQ(status(hello(w, {doc})), 0u);
    ASSERT_EQ(ask(w, app_req(2)), Record().with(0, std::uint64_t{0}));
    // The first notice comes without a write after the watch began; it tells where the space
    // stands now. The sequence in it is the mark that the later notice must pass.
    const Record first = next(w);
    EXPECT_EQ(first.uint(0).value_or(9), 1u);
    EXPECT_EQ(app_bytes(first, 1), space);
    const std::uint64_t seq = first.uint(2).value_or(0);
    // A reply to this would be the next message on w and would be read as the notice below, where
    // key 0 must be 1 and not a status of 0.
    send(w, app_req(5));  // ignored while watching
    const Record wrote = ask(p, app_req(8).with(1, space).with(2, Value::list({Value(Record()
                                                                                   .with(0, std::uint64_t{32})
                                                                                   .with(1, std::uint64_t{1})
                                                                                   .with(2, Bytes(16, 0))
                                                                                   .with(3, std::string("n"))
                                                                                   .with(4, Record().with(1, std::string("t"))))})));
    ASSERT_EQ(status(wrote), 0u) << message(wrote);
    const Record notice = next(w);
    EXPECT_EQ(notice.uint(0).value_or(9), 1u);
    EXPECT_GT(notice.uint(2).value_or(0), seq);
}

TEST_F(AppsHub, ControlRequestsRefuseAndPage) {
    namespace table = velkaron_interface::table;
    using velkarond::control::typed::Handler;
    // The handlers are called directly, without the control socket. The type of the arguments
    // picks the handler, so one lambda serves each request tried here.
    const auto run = [&](auto a) {
        using A = decltype(a);
        return runtime.handle().block_on(Handler<A>::answer(std::move(a), hub));
    };
    auto no_id = run(table::AppAnswerArgs{});
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message, "missing argument id");
    auto revoke = run(table::ApprovalRevokeArgs{});
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error().message, "missing argument id");
    auto join = run(table::AppJoinArgs{});
    ASSERT_FALSE(join);
    EXPECT_EQ(join.error().message, "missing argument space");
    table::AppJoinArgs nothing;
    nothing.space = velkaron_interface::typed::Reference::text("Trip");
    auto none = run(nothing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "nothing offered to you is Trip");
    table::AppAnswerArgs never;
    never.id = 77;
    auto unknown = run(never);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no question 77 is waiting");
    EXPECT_TRUE(run(table::AppQuestionsArgs{}));
    EXPECT_TRUE(apps::questions(*hub).empty());
    // Starting a page past the last approval is no error: the request succeeds even though this
    // test has made no approvals.
    table::ApprovalsArgs beyond;
    beyond.after = 10;
    EXPECT_TRUE(run(beyond));
    EXPECT_TRUE(run(table::AppOffersArgs{}));
}

}  // namespace

namespace {

TEST_F(AppsHub, ChangeSequenceCountsArrivals) {
    auto p = program();
    const Bytes doc = app_document();
    ASSERT_EQ(status(hello(p, {doc})), 0u);
    const Bytes handle = new_space(p, doc);
    apps::Id space{};
    // A handle cannot be turned back into a space's id from outside, so the test goes the other
    // way: it works out the handle of each visible space and keeps the one that matches.
    for (const auto& v : apps::visible(*hub, app_self_path()))
        if (apps::same(apps::space_handle(*hub, app_self_path(), v.space), handle)) space = v.space;
    // This counter is separate from the hub's own. It takes its base from the first look at the
    // space, so seq_now has to run before the writes; after them the three notes would count as
    // held from the start, and the sequence would stay at the base.
    apps::Apps fresh;
    const auto seq_now = [&] {
        auto core = hub->core();
        return fresh.seq(space, core->holders.at(space));
    };
    const auto since = [&](std::uint64_t s) {
        auto core = hub->core();
        return fresh.since(space, core->holders.at(space), s);
    };
    EXPECT_EQ(seq_now(), fresh.base) << "what the space held counts as no change";
    ASSERT_TRUE(since(fresh.base));
    EXPECT_TRUE(since(fresh.base)->empty());
    std::vector<Bytes> made;
    for (int i = 0; i < 3; ++i) {
        const Record w = ask(p, app_req(8).with(1, handle).with(2, Value::list({Value(Record()
                                                                                        .with(0, std::uint64_t{32})
                                                                                        .with(1, std::uint64_t{1})
                                                                                        .with(2, Bytes(16, 0))
                                                                                        .with(3, std::string("n"))
                                                                                        .with(4, Record()))})));
        ASSERT_EQ(status(w), 0u) << message(w);
    }
    // Three writes of one op each move the sequence to base + 3. Asking since base + 1 leaves the
    // changes at base + 2 and base + 3, hence two. A mark above the sequence or below the base
    // gives no result at all, which is different from the empty result at the current mark.
    EXPECT_EQ(seq_now(), fresh.base + 3);
    ASSERT_TRUE(since(fresh.base + 1));
    EXPECT_EQ(since(fresh.base + 1)->size(), 2u);
    EXPECT_FALSE(since(fresh.base + 4)) << "above the sequence";
    EXPECT_FALSE(since(fresh.base - 1)) << "from an earlier run";

    // nodes with since: only what changed after it, a deleted node marked.
    const Record all = ask(p, app_req(7).with(1, handle));
    ASSERT_EQ(app_list(all, 2).size(), 3u);
    const std::uint64_t seq = all.uint(3).value_or(0);
    const Bytes gone = app_bytes(*app_list(all, 2)[0].as_record(), 1);
    // Op 35 deletes the node whose id is under key 1. The listing since seq must still name that
    // node, marked with key 7, because a program keeping its own copy would otherwise not learn
    // that it is gone.
    const Record del = ask(p, app_req(8).with(1, handle).with(2, Value::list({Value(
                                                                  Record().with(0, std::uint64_t{35}).with(1, gone))})));
    ASSERT_EQ(status(del), 0u) << message(del);
    const Record changed = ask(p, app_req(7).with(1, handle).with(4, seq));
    ASSERT_EQ(app_list(changed, 2).size(), 1u);
    EXPECT_EQ(app_bytes(*app_list(changed, 2)[0].as_record(), 1), gone);
    EXPECT_EQ(app_list(changed, 2)[0].as_record()->uint(7).value_or(0), 1u);
    // Changes cannot be counted from a mark older than the base, so the request falls back to a
    // full listing. That shows the two notes left of three and does not mention the deleted one.
    const Record old = ask(p, app_req(7).with(1, handle).with(4, std::uint64_t{1}));
    EXPECT_EQ(app_list(old, 2).size(), 2u) << "a sequence from before the base lists what is visible";
}

}  // namespace
