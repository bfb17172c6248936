// Changes through the folder view: local files written and trees put in
// (inline and blob contents, modes, times, links), what only regular files
// may give, removals, moves and copies, and refusals that write nothing.

#include <sys/stat.h>

#include "velkarond/files/blocking.hpp"
#include "velkarond/tests/files_view.hpp"

namespace {

namespace files_view_changes {

using namespace files_view;

using FilesViewChanges = FilesHub;

// The limit is exclusive: 1023 bytes stay inline as part of the content value and 1024 already go
// into a blob. An empty file still has a content, of size 0, which is not the same as having none.
TEST_F(FilesViewChanges, WrittenContentsAreInlineBelow1024Bytes) {
    write("a1023", pattern(1023));
    write("a1024", pattern(1024));
    write("empty", {});
    EXPECT_TRUE(values("a1023").back().content->as_inline());
    EXPECT_EQ(values("a1023").back().content->size(), 1023u);
    ASSERT_TRUE(values("a1024").back().content->as_blob());
    EXPECT_EQ(values("a1024").back().content->size(), 1024u);
    EXPECT_EQ(values("empty").back().content->size(), 0u);
    // 420 is 0644 in octal: 6 * 64 + 4 * 8 + 4.
    const auto s = stat("a1023");
    EXPECT_EQ(s->mode, 420u);
    EXPECT_TRUE(s->mtime);
}

// Past the writer's 16 MiB batches: read back whole through its blob.
TEST_F(FilesViewChanges, ALargeFileIsStreamedIntoOneBlob) {
    // 17 MiB and 3 bytes, or 17,825,795: one full batch of 16 MiB, then a partial one whose length
    // is not a round number, so a lost or padded tail would show.
    const auto big = pattern((17u << 20) + 3);
    write("big", big);
    const auto content = values("big").back().content;
    ASSERT_TRUE(content && content->as_blob());
    EXPECT_EQ(content->size(), big.size());
    // read_all returns what came before the first failure, so a chunk that cannot be read gives a
    // shorter result and the comparison below fails on length as well as on bytes.
    onefolder::Reading reading(*hub->net->objects, std::make_unique<velkaron_blob::reader::NoFetch>(),
                               *velkaron_blob::reference::from_space(*content->as_blob()));
    EXPECT_TRUE(read_all(reading) == big);
}

// A second write to a path that exists sets new content on the same node. It does not remove the
// file and create another, which would break the link to its earlier versions.
TEST_F(FilesViewChanges, WritingOntoAFileKeepsItsNodeAndMode) {
    write("f", pattern(10));
    const auto node = at("f").node;
    write("f", pattern(20));
    EXPECT_EQ(at("f").node, node);
    // One value is left because the second write had seen the first and replaced it. A write that
    // had not seen it, as `concurrent` makes, would stand beside it as a second value.
    EXPECT_EQ(values("f").size(), 1u);
    EXPECT_EQ(values("f").back().content->size(), 20u);
    auto h = file_history::history(*hub, "f");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->versions.size(), 2u);
}

TEST_F(FilesViewChanges, WriteRefusals) {
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    // Taken after mkdir, which itself writes an entry. From here on the heads must stay as they
    // are, through both refusals.
    const auto before = heads();
    const auto from = local("x", pattern(3));
    auto onto = run(onefolder::write(hub, from, "Docs"));
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().message(), "Docs is a folder");
    // The name is never created in the scratch folder, so the open fails with ENOENT, and the
    // system's text for that error ends the message.
    const auto missing = (scratch.path() / "nothing").string();
    auto gone = run(onefolder::write(hub, missing, "n"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "cannot read " + missing + ": No such file or directory");
    EXPECT_EQ(heads(), before);
}

TEST_F(FilesViewChanges, PutKeepsModesTimesAndLinks) {
    const auto top = scratch.path() / "tree";
    std::filesystem::create_directories(top / "sub");
    local("tree/ro", pattern(5));
    local("tree/old", pattern(6));
    // 5000 bytes is past the inline limit, so this file also shows that a put stores larger files
    // below the top folder as blobs.
    local("tree/sub/big", pattern(5000));
    ::chmod((top / "ro").c_str(), 0444);
    // utimes takes the access time, then the modification time. Both are -86400 seconds, one day
    // before the epoch. The put accepts such a file but stores no mtime for it, as checked below.
    const timeval before_1970[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimes((top / "old").c_str(), before_1970), 0);
    // The target does not exist, which create_symlink allows. The put has to store the target's
    // text as it stands; following the link would fail here.
    std::filesystem::create_symlink("../elsewhere/target", top / "link");
    ASSERT_TRUE(onefolder::mkdir(*hub, "In"));
    // The slash at the end does not mean "the contents of": the folder itself goes in, as In/tree,
    // just as it does without the slash in the second put.
    auto put = run(onefolder::put(hub, top.string() + "/", "In"));
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(*put, "/tree");
    // 292 is 0444 in octal (4 * 64 + 4 * 8 + 4), the mode set by chmod above.
    EXPECT_EQ(stat("In/tree/ro")->mode, 292u);
    EXPECT_EQ(stat("In/tree/old")->mode, 420u);
    EXPECT_FALSE(stat("In/tree/old")->mtime);
    EXPECT_EQ(stat("In/tree/link")->kind, onefolder::kind::LINK);
    EXPECT_EQ(stat("In/tree/link")->target, "../elsewhere/target");
    EXPECT_TRUE(values("In/tree/sub/big").back().content->as_blob());
    // Putting the same tree again neither merges with the first nor replaces it: a second folder
    // appears beside it, listed as "tree (2)".
    auto again = run(onefolder::put(hub, top.string(), "In"));
    ASSERT_TRUE(again);
    EXPECT_EQ(names("In"), (std::vector<std::string>{"tree", "tree (2)"}));
    // A path that ends in \"..\" gives no name to store the folder under, so it is refused even
    // though the folder exists.
    auto nameless = run(onefolder::put(hub, top.string() + "/..", "In"));
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(), top.string() + "/.. has no name");
}

// Contents come only from regular files, and no more than the inline limit
// is ever held: a source that gives more than it said goes on into a blob.
TEST_F(FilesViewChanges, OnlyRegularFilesGiveContents) {
    const auto before = heads();
    // A FIFO in a put tree: refused at once, not waited on.
    const auto top = scratch.path() / "with-fifo";
    std::filesystem::create_directories(top);
    // A good file next to the pipe. The heads compared below show that it was not written either:
    // one bad item refuses the whole tree.
    local("with-fifo/a", pattern(3));
    // Opening a FIFO for reading normally blocks until a writer opens it, and none does here, so a
    // put that simply opened the pipe would hang the test.
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
    auto put = run(onefolder::put(hub, top.string(), ""));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "cannot read " + (top / "pipe").string() + ": it is not a regular file");
    // A device that never ends.
    auto zero = run(onefolder::write(hub, "/dev/zero", "zero"));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "cannot read /dev/zero: it is not a regular file");
    EXPECT_EQ(heads(), before);

    // A file that grew after its size was read.
    auto secret = onefolder::secret(*hub, files_id);
    ASSERT_TRUE(secret);
    const auto grown = pattern(5000);
    // This local hides the fixture's `at(path)` for the rest of the test, so paths cannot be
    // resolved with it below this line.
    std::size_t at = 0;
    std::size_t widest = 0;
    // Gives the next bytes of `grown`, as many as fit, and 0 once they are used up. It also
    // records the widest buffer it was offered, which bounds how much is read in one call.
    const onefolder::ByteSource source = [&](std::span<std::uint8_t> into) -> onefolder::Result<std::size_t> {
        widest = std::max(widest, into.size());
        const auto n = std::min(into.size(), grown.size() - at);
        std::copy_n(grown.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
        at += n;
        return n;
    };
    // The stated size of 10 would make the content inline, and no blob is forced. The 5000 bytes
    // that really arrive decide instead, and the result is a blob of the full size.
    auto stored = onefolder::encode(source, 10, *secret, *hub->net->objects, false);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(stored->as_blob());
    EXPECT_EQ(stored->size(), grown.size());
    EXPECT_LE(widest, 8192u);
    // Bytes read back equal what the source gave, the first 1024 included.
    onefolder::Reading reading(*hub->net->objects, std::make_unique<velkaron_blob::reader::NoFetch>(),
                               *velkaron_blob::reference::from_space(*stored->as_blob()));
    EXPECT_EQ(read_all(reading), grown);
    // A forced blob of 10 bytes.
    EXPECT_TRUE(encoded(files_id, pattern(10), true).as_blob());
}

TEST_F(FilesViewChanges, RemoveRefusalsWriteNothing) {
    add_contact(2, "Bea", "Friends");
    const auto before = heads();
    // The category Friends comes from a contact's record in the account, not from the files space,
    // so a refusal has to leave both spaces unchanged.
    const auto before_account = heads(account_id);
    for (const auto* p : {"", "/", "Friends"}) {
        auto r = onefolder::remove(*hub, p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), std::string(p) + " cannot be removed");
    }
    EXPECT_EQ(heads(), before);
    EXPECT_EQ(heads(account_id), before_account);
    write("f", pattern(3));
    ASSERT_TRUE(onefolder::remove(*hub, "f"));
    EXPECT_EQ(names(""), (std::vector<std::string>{"Friends"}));
}

TEST_F(FilesViewChanges, MovesAndCopies) {
    for (const auto* p : {"A", "A/B", "C"}) ASSERT_TRUE(onefolder::mkdir(*hub, p));
    write("A/f.txt", pattern(30));
    const auto node = at("A/f.txt").node;
    auto moved = run(onefolder::move_to(hub, "A/f.txt", "C/g.txt"));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, "C/g.txt");
    EXPECT_EQ(at("C/g.txt").node, node);
    // A move changes where the node hangs and not its content, so the history goes along and still
    // has the one version from the write.
    EXPECT_EQ(file_history::history(*hub, "C/g.txt")->versions.size(), 1u);
    const auto before = heads();
    // The first two cases would put A below itself, at two depths, and cut it off from the tree.
    // The last names a place under a file, which cannot hold anything.
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } refused_moves[] = {
        {"A", "A/B/A", "a folder cannot go inside itself"},
        {"A", "A/A", "a folder cannot go inside itself"},
        {"", "C/x", " cannot be moved there"},
        {"C/g.txt", "C/g.txt/x", "C/g.txt cannot be moved there"},
    };
    for (const auto& r : refused_moves) {
        auto m = run(onefolder::move_to(hub, r.from, r.to));
        ASSERT_FALSE(m) << r.from;
        EXPECT_EQ(m.error().message(), r.message);
    }
    // The destination lies inside the source, so the copy would become part of what is being
    // copied.
    auto into_itself = run(onefolder::copy(hub, "A", "A/B"));
    ASSERT_FALSE(into_itself);
    EXPECT_EQ(into_itself.error().message(), "a folder cannot be copied into itself");
    auto nothing = run(onefolder::copy(hub, "//", "C"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "name something to copy");
    EXPECT_EQ(heads(), before);

    // Written after the heads were compared, since it adds an entry. With 2000 bytes it is a blob,
    // so the copy can share its reference without storing the bytes again.
    write("A/B/inner", pattern(2000));
    auto copied = run(onefolder::copy(hub, "A", "C/"));
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, "C/A");
    // Within one space every content value is reused as it is.
    EXPECT_EQ(values("C/A/B/inner").back().content, values("A/B/inner").back().content);
    // The copy has a node of its own, so a later write to one file leaves the other as it is.
    EXPECT_NE(at("C/A/B/inner").node, at("A/B/inner").node);
}

TEST_F(FilesViewChanges, CopyingACategoryIsRefused) {
    add_contact(2, "Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "C"));
    auto c = run(onefolder::copy(hub, "Friends", "C"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Friends lists people, and is no folder to copy");
    // The other direction: an ordinary folder cannot be moved into a category either. The message
    // names the source, not the destination.
    auto m = run(onefolder::move_to(hub, "C", "Friends/C"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "C cannot be moved there");
}

TEST_F(FilesViewChanges, WriteCreatingAcrossEntries) {
    auto k = onefolder::kinds(*hub, files_id);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, (sfiles::Kinds{1, 2, 3}));
    // Two operations of 60 KB each cannot share one entry.
    std::vector<velkaron_space::entry::SpaceOp> ops;
    // The contents are built as inline values directly, so the 1024 byte limit that `encode`
    // applies plays no part. The seed `i` makes the two differ.
    for (std::uint8_t i = 0; i < 2; ++i) {
        ops.push_back(k->create_file({}, "big" + std::to_string(i), sfiles::Content::inline_bytes(pattern(60'000, i)),
                                     420, std::nullopt));
    }
    // The ids come back in the order of the operations, one for each, even though the operations
    // were spread over more than one entry.
    auto ids = onefolder::write_creating(*hub, files_id, ops);
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[0], at("big0").node);
    EXPECT_EQ((*ids)[1], at("big1").node);
}

}  // namespace files_view_changes

}  // namespace
