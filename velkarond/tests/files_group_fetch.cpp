// The group scope of the readers' fetch source: pieces a group's member
// holds come to this person through the one member present and in session,
// and with nobody in session only own devices are asked.

#include <thread>

#include "crypto/derive.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace files_group_fetch {

using velkaron_link::session::Priority;

using FilesGroupFetch = PeopleHubs;

TEST_F(FilesGroupFetch, AMemberInSessionIsAsked) {
    a = start(pa);
    b = start(pb);
    ASSERT_TRUE(a && b);
    const Bytes bytes(3000, 9);
    const Key32 id = velkaron_crypto::derive::hash(bytes);
    ASSERT_TRUE(b->net->objects->put(id, bytes));
    const auto fetch = [&] {
        auto source = velkarond::fetch::Fetcher::from_group(a, Priority::Interactive, group_id);
        std::expected<std::vector<std::pair<Key32, Bytes>>, velkaron_blob::error::IoError> got;
        std::thread reader([&] { got = source.fetch(std::vector<Key32>{id}); });
        reader.join();
        return got;
    };
    // Nobody in session: nothing, and no wait on bob.
    auto alone = fetch();
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->empty());
    ASSERT_TRUE(connect(*a, *b));
    auto got = fetch();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().second, bytes);
}

// The view shows the contact under its category and the group under
// "Groups", the group's folder path given to the fetch pass.
TEST_F(FilesGroupFetch, TheGroupIsShownUnderGroups) {
    a = start(pa);
    ASSERT_TRUE(a);
    std::vector<std::string> paths;
    for (const auto& s : velkarond::onefolder::relationships(*a)) paths.push_back(s.path());
    EXPECT_EQ(paths, (std::vector<std::string>{"People/someone", "Groups/Climbers"}));
}

}  // namespace files_group_fetch

}  // namespace
