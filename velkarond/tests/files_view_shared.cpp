// A contact's shared folder in the folder view: listed as a shared place,
// filled by copies and moves from the own files (contents encoded again
// under its space's secret), and the refusals that keep it where it is.

#include "space/relationship.hpp"
#include "velkarond/fetch/pass.hpp"
#include "velkarond/tests/files_view.hpp"

namespace {

namespace files_view_shared {

using namespace files_view;

using FilesViewShared = FilesHub;

TEST_F(FilesViewShared, ListedAsASharedPlace) {
    const auto relationship = befriend("Bea", "Friends");
    auto l = onefolder::list(*hub, "Friends/Bea");
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->place.kind, "shared");
    EXPECT_EQ(l->place.name, "Bea");
    EXPECT_TRUE(l->place.who);
    EXPECT_TRUE(l->files.empty());
    const auto a = at("Friends/Bea");
    EXPECT_EQ(a.space, relationship);
    EXPECT_TRUE(a.is_root());
    EXPECT_EQ(*onefolder::kinds(*hub, relationship), (sfiles::Kinds{5, 6, 7}));
    EXPECT_TRUE(onefolder::secret(*hub, relationship));
    // In a shared folder a file says whether this person wrote it last.
    write("Friends/Bea/mine.txt", pattern(10));
    auto again = onefolder::list(*hub, "Friends/Bea");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->files.size(), 1u);
    EXPECT_EQ(again->files[0].mine, true);
    EXPECT_FALSE(again->files[0].added_by);
    EXPECT_EQ(again->files[0].versions, 1u);
}

TEST_F(FilesViewShared, CopiesAndMovesAcrossSpaces) {
    const auto relationship = befriend("Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    write("Docs/big", pattern(5000));
    write("Docs/small", pattern(300));
    // A blob under the inline limit, as a forced encoding leaves one.
    {
        const auto blob = encoded(files_id, pattern(500, 7), true);
        ASSERT_TRUE(blob.as_blob());
        ASSERT_TRUE(hub->write_and_push(files_id, {sfiles::create_file(at("Docs").node, "tiny", blob, 420, 1)}));
    }
    auto copied = run(onefolder::copy(hub, "Docs", "Friends/Bea"));
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, "Friends/Bea/Docs");
    EXPECT_EQ(at("Friends/Bea/Docs/big").space, relationship);
    const auto big_there = values("Friends/Bea/Docs/big").back().content;
    ASSERT_TRUE(big_there && big_there->as_blob());
    EXPECT_EQ(big_there->size(), 5000u);
    EXPECT_NE(big_there->as_blob()->root, values("Docs/big").back().content->as_blob()->root);
    EXPECT_EQ(values("Friends/Bea/Docs/small").back().content, values("Docs/small").back().content);
    const auto tiny = values("Friends/Bea/Docs/tiny").back().content;
    ASSERT_TRUE(tiny && tiny->as_inline());
    EXPECT_EQ(*tiny->as_inline(), pattern(500, 7));

    auto moved = run(onefolder::move_to(hub, "Docs/big", "Friends/Bea/moved"));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(values("Friends/Bea/moved").back().content->size(), 5000u);
    EXPECT_FALSE(onefolder::resolve(*hub, "Docs/big"));
    EXPECT_EQ(names("Friends/Bea"), (std::vector<std::string>{"Docs", "moved"}));

    const auto from = local("put-me", pattern(20));
    auto put = run(onefolder::put(hub, from, "Friends/Bea/Docs"));
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(*put, "Friends/Bea/put-me");
    EXPECT_TRUE(onefolder::resolve(*hub, "Friends/Bea/Docs/put-me"));
}

TEST_F(FilesViewShared, TheSharedFolderStaysWhereItIs) {
    const auto relationship = befriend("Bea", "Friends");
    add_contact(3, "Cy", "Work");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Mine"));
    const auto before = heads(relationship);
    const auto before_files = heads();
    const auto before_account = heads(account_id);
    EXPECT_EQ(onefolder::remove(*hub, "Friends/Bea").error().message(),
              "Friends/Bea is what you share with them, and goes only if you refuse them");
    const struct {
        const char* to;
        std::string message;
    } moves[] = {
        {"Mine/Bea", "Friends/Bea cannot be moved there"},
        {"Groups/Bea", "Groups is not in your files"},
        {"Friends/Cy", "you already call someone else \"Cy\""},
    };
    for (const auto& m : moves) {
        auto r = run(onefolder::move_to(hub, "Friends/Bea", m.to));
        ASSERT_FALSE(r) << m.to;
        EXPECT_EQ(r.error().message(), m.message);
    }
    // A move onto the same category and name changes nothing and succeeds.
    EXPECT_TRUE(run(onefolder::move_to(hub, "Friends/Bea", "Friends/Bea")));
    EXPECT_EQ(heads(relationship), before);
    EXPECT_EQ(heads(), before_files);
    EXPECT_EQ(heads(account_id), before_account);
}

// Moving a contact's folder renames the contact, or files it under the
// category it lands in, or both; the folder follows.
TEST_F(FilesViewShared, AMoveRenamesOrRecategorisesTheContact) {
    const auto relationship = befriend("Bea", "Friends");
    add_contact(3, "Cy", "Work");
    add_contact(4, "Di", "Friends");
    write("Friends/Bea/kept.txt", pattern(10));
    const auto contact = [&] {
        auto core = hub->core();
        for (const auto& c : core->contacts()) {
            if (c.relationship == relationship) return c;
        }
        return velkaron_space::account::ContactRecord{};
    };
    const struct {
        const char* from;
        const char* to;
        const char* name;
        const char* category;
    } moves[] = {
        {"Friends/Bea", "Friends/Bee", "Bee", "Friends"},
        {"Friends/Bee", "Work/Bee", "Bee", "Work"},
        {"Work/Bee", "Friends/Bea", "Bea", "Friends"},
    };
    for (const auto& m : moves) {
        auto r = run(onefolder::move_to(hub, m.from, m.to));
        ASSERT_TRUE(r) << m.to << ": " << r.error().message();
        EXPECT_EQ(contact().display_name, m.name) << m.to;
        EXPECT_EQ(contact().category, m.category) << m.to;
        EXPECT_TRUE(onefolder::resolve(*hub, std::string(m.to) + "/kept.txt")) << m.to;
        EXPECT_FALSE(onefolder::resolve(*hub, m.from)) << m.to;
    }
}

// Pieces missing here and on every device: the copy says so and writes nothing.
TEST_F(FilesViewShared, ACopyOfMissingPiecesFails) {
    const auto relationship = befriend("Bea", "Friends");
    write("gone.bin", pattern(3000));
    lose_chunks("gone.bin");
    const auto before = heads(relationship);
    auto copied = run(onefolder::copy(hub, "gone.bin", "Friends/Bea"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), onefolder::NOT_FETCHED);
    EXPECT_EQ(heads(relationship), before);
    // Within the own files the value is reused, and nothing is read.
    ASSERT_TRUE(onefolder::mkdir(*hub, "Keep"));
    EXPECT_TRUE(run(onefolder::copy(hub, "gone.bin", "Keep")));
}

// The fetch pass asks the contact for the files and attachments of their
// folder, each under the folder's path.
TEST_F(FilesViewShared, TheFetchPassPlansTheFolder) {
    const auto relationship = befriend("Bea", "Friends");
    write("Friends/Bea/photo.bin", pattern(3000));
    const auto blob = *values("Friends/Bea/photo.bin").back().content->as_blob();
    {
        std::optional<velkaron_space::entry::NodeId> conversation;
        {
            auto core = hub->core();
            conversation = velkaron_space::relationship::conversation(*core->holders.at(relationship).space);
        }
        ASSERT_TRUE(conversation);
        // An attachment held nowhere else.
        const auto sent = encoded(relationship, pattern(2000, 3), false);
        ASSERT_TRUE(sent.as_blob());
        const std::vector<velkaron_space::relationship::Attachment> attachments{
            {"sent.pdf", "application/pdf", sent.as_blob()->to_record()},
            {"again.bin", "application/octet-stream", blob.to_record()}};
        ASSERT_TRUE(hub->write_and_push(
            relationship, {velkaron_space::relationship::create_with(*conversation, "here", std::nullopt, attachments)}));
    }
    const auto planned = velkarond::fetch::plan(*hub);
    std::vector<std::string> paths;
    for (const auto& set : planned.sets) {
        if (set.owner != friend_id) continue;
        for (const auto& f : set.files) paths.push_back(f.first);
    }
    // The same blob is asked for once, under its first path.
    EXPECT_EQ(paths, (std::vector<std::string>{"Friends/Bea/photo.bin", "Friends/Bea/sent.pdf"}));
}

}  // namespace files_view_shared

}  // namespace
