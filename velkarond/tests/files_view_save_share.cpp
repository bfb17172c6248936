// Saving files of the folder view to new local files, and sharing items
// with a contact: copied into the shared folder, or sent with a text as
// attachments of one message, always blobs.

#include <atomic>
#include <thread>

#include "space/relationship.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/tests/files_view.hpp"

namespace {

namespace files_view_save_share {

using namespace files_view;

using FilesViewSave = FilesHub;

// A file that cannot be opened reads as empty, so comparing it with a non-empty pattern fails
// instead of passing by accident.
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Versions count from 1 at the oldest, and no number means the current one. Here 1 is the write of
// 5000 bytes and the current one has 10, so the sizes alone tell them apart. Asking for 3 is
// refused with the range that exists.
TEST_F(FilesViewSave, CurrentAndOlderVersions) {
    write("f", pattern(5000, 1));
    write("f", pattern(10, 2));
    const auto to = scratch.path() / "out-now";
    auto now = run(onefolder::save(hub, "f", to.string(), std::nullopt));
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_EQ(*now, (std::pair<std::string, std::uint64_t>{to.string(), 10}));
    EXPECT_EQ(file_bytes(to), pattern(10, 2));
    const auto older = scratch.path() / "out-1";
    auto first = run(onefolder::save(hub, "f", older.string(), 1));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->second, 5000u);
    EXPECT_EQ(file_bytes(older), pattern(5000, 1));
    auto none = run(onefolder::save(hub, "f", (scratch.path() / "out-3").string(), 3));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "f has versions 1 to 2; see `velkaron history f`");
}

TEST_F(FilesViewSave, AFailedSaveLeavesNothing) {
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    // Large enough to be stored as a blob, so that there are pieces for lose_chunks to take away
    // further down.
    write("f", pattern(3000));
    // The target already exists. The save must refuse it and leave its 7 bytes as they were.
    const auto kept = local("kept", pattern(7, 7));
    auto onto = run(onefolder::save(hub, "f", kept, std::nullopt));
    ASSERT_FALSE(onto);
    EXPECT_EQ(file_bytes(kept), pattern(7, 7));
    auto folder = run(onefolder::save(hub, "Docs", (scratch.path() / "d").string(), std::nullopt));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "Docs is not a file; save one file at a time");
    // Every piece of the blob gone from the store, and no device to ask.
    lose_chunks("f");
    const auto to = scratch.path() / "lost";
    auto lost = run(onefolder::save(hub, "f", to.string(), std::nullopt));
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().message().find("part of it could not be fetched"), std::string::npos) << lost.error().message();
    // Neither the target nor the same name with ".part" added may remain after the failure.
    EXPECT_FALSE(std::filesystem::exists(to));
    EXPECT_FALSE(std::filesystem::exists(to.string() + ".part"));
}

using FilesViewShare = FilesHub;

TEST_F(FilesViewShare, WithATextOneMessageOfBlobs) {
    const auto relationship = befriend("Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    write("Docs/note.txt", pattern(100));
    write("small.txt", pattern(20));
    // The text is trimmed before it is sent. The file becomes an attachment, while the folder is
    // copied into the shared folder and does not appear in the message.
    auto shared = run(onefolder::share(hub, "Bea", std::nullopt, {"small.txt", "Docs"}, std::string("  for you ")));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_TRUE(shared->message);
    EXPECT_EQ(shared->path, "Friends/Bea");
    std::vector<velkaron_space::relationship::Message> messages;
    {
        auto core = hub->core();
        messages = velkaron_space::relationship::messages(*core->holders.at(relationship).space);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "for you");
    ASSERT_EQ(messages[0].attachments.size(), 1u);
    EXPECT_EQ(messages[0].attachments[0].name, "small.txt");
    EXPECT_EQ(messages[0].attachments[0].kind, "text/plain");
    EXPECT_TRUE(sfiles::BlobRef::from_record(messages[0].attachments[0].content));
    // The folder was copied, the file put beside the message, with a time.
    EXPECT_EQ(names("Friends/Bea"), (std::vector<std::string>{"Docs", "small.txt"}));
    // Even 20 bytes are kept as a blob here, both in the message and in the shared folder.
    EXPECT_TRUE(values("Friends/Bea/small.txt").back().content->as_blob());
    EXPECT_TRUE(stat("Friends/Bea/small.txt")->mtime);
}

// A clean-up pass that comes due while a share holds its stored attachment
// unnamed must not hold off the folder copied after it: the copy keeps the
// share's hold, and both finish.
TEST_F(FilesViewShare, APassDueBetweenAFileAndAFolder) {
    befriend("Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    write("Docs/note.txt", pattern(100));
    write("large.bin", pattern(300'000, 3));
    std::thread pass;
    // Atomic because the share's side polls it while the pass runs. The result needs no such care:
    // it is set before this flag and read after the join.
    std::atomic<bool> ended{false};
    std::optional<std::expected<velkarond::cleanup::Unnamed, velkarond::Error>> result;
    // The hook makes the overlap certain instead of leaving it to timing: the share stands still
    // in it until the pass is due or has already ended.
    onefolder::shared_unnamed = [&] {
        // The pass is started once, however often the hook is called. Assigning to a thread that
        // is still joinable would end the program.
        if (pass.joinable()) return;
        pass = std::thread([&] {
            result = velkarond::cleanup::unnamed(*hub, false);
            ended = true;
        });
        // Until the pass holds off new writers, as it does after its patience.
        EXPECT_TRUE(until([&] { return ended || velkarond::cleanup::NAMING.passes_due() > 0; }));
    };
    auto shared = run(onefolder::share(hub, "Bea", std::nullopt, {"large.bin", "Docs"}, std::string("both")));
    // The hook refers to locals of this test, so it must not stay set once they are gone.
    onefolder::shared_unnamed = nullptr;
    // A joinable thread proves that the hook ran; without it the share would have met no pass and
    // the test would show nothing. The join comes before the checks on the share, since a failing
    // ASSERT returns at once and destroying a joinable thread ends the program.
    ASSERT_TRUE(pass.joinable());
    pass.join();
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_TRUE(shared->message);
    EXPECT_EQ(names("Friends/Bea"), (std::vector<std::string>{"Docs", "large.bin"}));
    EXPECT_EQ(names("Friends/Bea/Docs"), (std::vector<std::string>{"note.txt"}));
    // Two layers are checked: that the pass left a result, and that the result is not an error.
    ASSERT_TRUE(result && *result) << (result ? result->error().message() : "no result");
}

// A text of blanks counts as none, so no message is written and the file is just copied. Its 30
// bytes arrive as the very same value, where a share with a text would have stored a blob.
TEST_F(FilesViewShare, WithoutATextCopies) {
    befriend("Bea", "Friends");
    write("a.txt", pattern(30));
    auto shared = run(onefolder::share(hub, "Bea", std::nullopt, {"a.txt"}, std::string("   ")));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_FALSE(shared->message);
    EXPECT_EQ(values("Friends/Bea/a.txt").back().content, values("a.txt").back().content);
}

TEST_F(FilesViewShare, Refusals) {
    const auto relationship = befriend("Bea", "Friends");
    write("a.txt", pattern(30));
    const auto before = heads(relationship);
    // The first row is refused for naming both, before it matters that no group "Climbers" exists.
    // The empty path stands for the top level, and its message begins with a blank because the
    // path quoted in it is empty.
    const struct {
        std::optional<std::string> who;
        std::optional<std::string> group;
        std::vector<std::string> paths;
        std::string message;
    } refused[] = {
        {"Bea", "Climbers", {"a.txt"}, "share with a contact or a group, not both"},
        {std::nullopt, std::nullopt, {"a.txt"}, "name whom to share with: a contact or a group"},
        {std::nullopt, "Climbers", {"a.txt"}, "there is no group Climbers"},
        {"Bea", std::nullopt, {}, "name something to share"},
        {"Bea", std::nullopt, {""}, " cannot be shared"},
        {"Bea", std::nullopt, {"Friends"}, "Friends cannot be shared"},
    };
    for (const auto& c : refused) {
        // A real text is passed, so a share that slipped through would write a message as well as
        // files. The unchanged heads at the end rule out both.
        auto r = run(onefolder::share(hub, c.who, c.group, c.paths, std::string("hi")));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(heads(relationship), before);
}

}  // namespace files_view_save_share

}  // namespace
