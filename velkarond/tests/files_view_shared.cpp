// A contact's shared folder in the folder view: listed as a shared place,
// filled by copies and moves from the own files (contents encoded again
// under its space's secret), and the refusals that keep it where it is.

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
}

TEST_F(FilesViewShared, CopiesAndMovesAcrossSpaces) {
    const auto relationship = befriend("Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    write("Docs/big", pattern(5000));
    write("Docs/small", pattern(300));
    // A blob under the inline limit, as a forced encoding leaves one.
    {
        auto secret = onefolder::secret(*hub, files_id);
        const Bytes bytes = pattern(500, 7);
        std::size_t at_byte = 0;
        const onefolder::ByteSource source = [&](std::span<std::uint8_t> into) -> onefolder::Result<std::size_t> {
            const auto n = std::min(into.size(), bytes.size() - at_byte);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at_byte), n, into.begin());
            at_byte += n;
            return n;
        };
        auto blob = onefolder::encode(source, bytes.size(), *secret, *hub->net->objects, true);
        ASSERT_TRUE(blob && blob->as_blob());
        ASSERT_TRUE(hub->write_and_push(files_id, {sfiles::create_file(at("Docs").node, "tiny", *blob, 420, 1)}));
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
        {"Work/Bea", "this version cannot rename a contact or change a contact's category yet. Nothing was changed."},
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

}  // namespace files_view_shared

}  // namespace
