// A file another member wrote into a group's folder, saved on this device:
// its entry comes with the group's sync and its pieces from that member,
// through the group scope.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace files_group_member {

using FilesGroupMember = PeopleHubs;

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A files space of the person's own, which the folder view starts from.
void own_files(Daemon& hub) {
    auto core = hub.core();
    ASSERT_TRUE(core->identity);
    const auto key = core->identity->key_pairs.front().public_key();
    auto made = core->make_space(velkaron_space::entry::NodeKind::uint(2), {key},
                                 {velkaron_space::entry::SpaceOp::add_member(core->identity->log.id(), 3)});
    ASSERT_TRUE(made) << made.error().message();
}

TEST_F(FilesGroupMember, AFileAnotherMemberWroteIsSavedHere) {
    a = start(pa);
    b = start(pb);
    ASSERT_TRUE(a && b);
    own_files(*a);
    own_files(*b);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(connect(*b, *a));
    // Bob takes part in the group, which shows it in his Groups.
    ASSERT_TRUE(b->write_and_push(group_id, {velkaron_space::group::create_member(bob->log.id(), "Bob", true)}));
    TempDir scratch;
    Bytes bytes(300'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    const auto local = scratch.path() / "plan.bin";
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    const std::string path = "Groups/Climbers/plan.bin";
    auto wrote = runtime.handle().block_on(velkarond::onefolder::write(b, local.string(), path));
    ASSERT_TRUE(wrote) << wrote.error().message();

    ASSERT_TRUE(within(30s, [&] { return velkarond::onefolder::resolve(*a, path).has_value(); }))
        << "the entry came with the group";
    const auto listed = velkarond::onefolder::list(*a, "Groups/Climbers");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->files.size(), 1u);
    EXPECT_EQ(listed->files[0].size, bytes.size());
    EXPECT_EQ(listed->files[0].mine, false) << "bob wrote it";

    const auto to = scratch.path() / "saved.bin";
    auto saved = runtime.handle().block_on(velkarond::onefolder::save(a, path, to.string(), std::nullopt));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->second, bytes.size());
    EXPECT_EQ(read_file(to), bytes) << "fetched from bob through the group";
}

}  // namespace files_group_member

}  // namespace
