// A group's folder in the folder view: moving it within Groups renames the
// group, it stays in Groups, and sharing with a group, by --group or by a
// name that is only a group's, posts in the group's conversation.

#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/tests/files_view.hpp"

namespace {

namespace files_view_groups {

using namespace files_view;
namespace groups = velkarond::groups;

// The helpers return copies, and the handle from hub->core() lasts no longer than the call, so a
// test holds neither while it runs the next operation on the hub.
class FilesViewGroups : public FilesHub {
  protected:
    // ASSERT macros need a function that returns void, so a failed creation is recorded with
    // EXPECT and a default key is returned; the test goes on from there.
    Key32 make_group(const std::string& name) {
        auto made = groups::create(*hub, name, {}, false);
        EXPECT_TRUE(made) << made.error().message();
        return made ? made->id : Key32{};
    }
    std::string group_name(const Key32& id) {
        auto core = hub->core();
        return velkaron_space::group::name(*core->holders.at(id).space);
    }
    std::vector<velkaron_space::relationship::Message> messages_in(const Key32& id) {
        auto core = hub->core();
        return velkaron_space::relationship::messages(*core->holders.at(id).space);
    }
};

TEST_F(FilesViewGroups, AMoveWithinGroupsRenamesTheGroup) {
    const auto walk = make_group("Walk");
    write("Groups/Walk/route.txt", pattern(10));
    // The group's folder is in the group's own space, not in the files space, so its id is the
    // space that the path resolves to.
    EXPECT_EQ(at("Groups/Walk").space, walk);
    auto moved = run(onefolder::move_to(hub, "Groups/Walk", "Groups/Run"));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(group_name(walk), "Run");
    // The file was not moved itself. Its path is found under Run because the folder's place in the
    // view follows the group's name.
    EXPECT_TRUE(onefolder::resolve(*hub, "Groups/Run/route.txt")) << "the folder follows its group";
    EXPECT_FALSE(onefolder::resolve(*hub, "Groups/Walk"));
    // Taken after the rename, which writes to the group's space. The move onto the same name must
    // succeed and still add no entry.
    const auto same = heads(walk);
    EXPECT_TRUE(run(onefolder::move_to(hub, "Groups/Run", "Groups/Run"))) << "the same name changes nothing";
    EXPECT_EQ(heads(walk), same);
}

TEST_F(FilesViewGroups, AGroupsFolderStaysInGroups) {
    const auto walk = make_group("Walk");
    // befriend and not add_contact: the relationship space has to be held here for Friends/Bea to
    // stand for a contact's folder that could be moved.
    befriend("Bea", "Friends");
    const auto before = heads(walk);
    const auto before_account = heads(account_id);
    // Both directions across the border of Groups: a group's folder going out to a category, and a
    // contact's folder coming in.
    const struct {
        const char* from;
        const char* to;
        std::string message;
    } moves[] = {
        {"Groups/Walk", "Friends/Walk", "Walk is a group's folder, and stays in Groups"},
        {"Friends/Bea", "Groups/Bea", "Groups holds your groups' folders; a contact's goes in another"},
    };
    for (const auto& m : moves) {
        auto r = run(onefolder::move_to(hub, m.from, m.to));
        ASSERT_FALSE(r) << m.to;
        EXPECT_EQ(r.error().message(), m.message);
    }
    EXPECT_EQ(group_name(walk), "Walk");
    EXPECT_EQ(heads(walk), before);
    // A contact's category is stored in the account, so a move that was half done could show there
    // and not in the group.
    EXPECT_EQ(heads(account_id), before_account);
}

TEST_F(FilesViewGroups, SharingWithAGroupPostsInIt) {
    const auto walk = make_group("Walk");
    write("map.txt", pattern(40));
    // The second argument names a contact and the third a group; here just the group is given. The
    // message text is trimmed, so " the map " is posted as "the map".
    auto shared = run(onefolder::share(hub, std::nullopt, std::string("Walk"), {"map.txt"}, std::string(" the map ")));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_TRUE(shared->message);
    EXPECT_EQ(shared->path, "Groups/Walk");
    auto messages = messages_in(walk);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "the map");
    ASSERT_EQ(messages[0].attachments.size(), 1u);
    EXPECT_EQ(messages[0].attachments[0].name, "map.txt");
    EXPECT_TRUE(sfiles::BlobRef::from_record(messages[0].attachments[0].content)) << "a blob even under 1024 bytes";
    // Sharing does two things: the message carries the file as an attachment, and the file is also
    // placed in the group's folder.
    EXPECT_TRUE(onefolder::resolve(*hub, "Groups/Walk/map.txt"));

    // A name that is only a group's names the group.
    auto by_name = run(onefolder::share(hub, std::string("Walk"), std::nullopt, {"map.txt"}, std::string("again")));
    ASSERT_TRUE(by_name) << by_name.error().message();
    EXPECT_EQ(by_name->path, "Groups/Walk");
    EXPECT_EQ(messages_in(walk).size(), 2u);
}

TEST_F(FilesViewGroups, ANameOfAContactAndAGroupIsRefusedAsWho) {
    const auto walk = make_group("Walk");
    const auto relationship = befriend("Walk", "Friends");
    write("map.txt", pattern(40));
    // Both spaces are recorded once the group, the contact and the file exist. The ambiguous name
    // must be refused before anything is posted to either side.
    const auto before = heads(walk);
    const auto before_relationship = heads(relationship);
    auto r = run(onefolder::share(hub, std::string("Walk"), std::nullopt, {"map.txt"}, std::string("hi")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Walk is both a contact and a group: say which, with --group for the group, or by the contact's id");
    EXPECT_EQ(heads(walk), before);
    EXPECT_EQ(heads(relationship), before_relationship);
    // Given as a group, the same name is no longer ambiguous. The single message counted below is
    // this one, which also shows that the refused share posted nothing.
    auto to_group = run(onefolder::share(hub, std::nullopt, std::string("Walk"), {"map.txt"}, std::string("hi")));
    ASSERT_TRUE(to_group) << to_group.error().message();
    EXPECT_EQ(messages_in(walk).size(), 1u);
    EXPECT_EQ(heads(relationship), before_relationship);
}

}  // namespace files_view_groups

}  // namespace
