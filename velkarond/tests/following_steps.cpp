// Following's small steps: reading a whole blob within its limit, the
// process-wide running sets, the member sessions and the other devices.

#include <gtest/gtest.h>

#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "velkarond/contacts/media_type.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"
#include "velkarond/tests/test_blobs.hpp"

namespace {

using velkaron_blob::ObjectId;
using velkaron_blob::store::MemStore;

// Hands out what another store holds, counting the calls.
class FromStore final : public velkaron_blob::reader::Fetch {
  public:
    explicit FromStore(velkaron_blob::store::ObjectStore* source) : source_(source) {}
    std::expected<std::vector<std::pair<ObjectId, Bytes>>, velkaron_blob::error::IoError> fetch(
        std::span<const ObjectId> ids) override {
        ++calls;
        std::vector<std::pair<ObjectId, Bytes>> out;
        for (const auto& id : ids) {
            if (!source_) continue;
            if (auto got = source_->get(id); got && *got) out.emplace_back(id, std::move(**got));
        }
        return out;
    }
    int calls = 0;

  private:
    velkaron_blob::store::ObjectStore* source_;
};

velkaron_blob::reference::BlobRef written(velkaron_blob::store::ObjectStore& store, const Bytes& data) {
    return test_blobs::put_blob(store, data, 3);
}

TEST(FollowingRead, WholeBlobThroughTheSourceWithinTheLimit) {
    MemStore there, here;
    Bytes data(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 40503u) >> 7);
    const auto blob = written(there, data);
    FromStore source(&there);
    auto read = velkarond::following::read_whole(here, source, blob);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, data);
    EXPECT_GT(source.calls, 0);

    // A reference claiming more than the limit is refused before anything
    // is read: a tree repeating one chunk could claim terabytes for one
    // chunk's cost.
    auto huge = blob;
    huge.size = std::uint64_t{1} << 41;
    FromStore counted(&there);
    auto refused = velkarond::following::read_whole(here, counted, huge);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("more than the 1073741824"), std::string::npos);
    EXPECT_EQ(counted.calls, 0);
    EXPECT_FALSE(velkarond::following::read_whole(here, counted, blob, data.size() - 1));
    EXPECT_EQ(counted.calls, 0);

    // A source that has nothing: the reader's error.
    MemStore empty;
    FromStore nothing(nullptr);
    EXPECT_FALSE(velkarond::following::read_whole(empty, nothing, blob));
}

TEST(FollowingRunning, OneTaskPerIdAtATime) {
    Key32 id{};
    id.fill(0x5e);
    auto& fetching = velkarond::following::FETCHING();
    ASSERT_TRUE(fetching.enter(id));
    EXPECT_FALSE(fetching.enter(id));
    EXPECT_TRUE(fetching.contains(id));
    EXPECT_FALSE(velkarond::following::SYNCING().contains(id));
    fetching.leave(id);
    EXPECT_FALSE(fetching.contains(id));
    EXPECT_TRUE(fetching.enter(id));
    fetching.leave(id);
}

TEST(ContactsMediaType, ByTheLastExtension) {
    using velkarond::contacts::media_type;
    EXPECT_EQ(media_type("a.JPG"), "image/jpeg");
    EXPECT_EQ(media_type("b.jpeg"), "image/jpeg");
    EXPECT_EQ(media_type("c.Png"), "image/png");
    EXPECT_EQ(media_type("song.opus"), "audio/ogg");
    EXPECT_EQ(media_type("x.tar.gz"), "application/octet-stream");
    EXPECT_EQ(media_type("dot."), "application/octet-stream");
    EXPECT_EQ(media_type("README"), "application/octet-stream");
    EXPECT_EQ(media_type("clip.mov"), "video/quicktime");
}

class FollowingHubs : public TwoHubs {};

TEST_F(FollowingHubs, MemberSessionsLeaveAloneSpacesAndOtherDevicesAreSeen) {
    auto session = connect();
    ASSERT_TRUE(session);
    ASSERT_TRUE(within(10s, [&] { return !a->sessions->own_sessions().empty(); }));
    // The space has only this person in it: no member session, not even the
    // own device in session.
    EXPECT_TRUE(velkarond::groups::member_sessions(*a, space).empty());
    EXPECT_TRUE(velkarond::groups::member_sessions(*a, Key32{}).empty());
    EXPECT_FALSE(runtime.handle().block_on(velkarond::following::reconcile_with_peers(a, space)));
    // Both devices are in effect in the identity.
    EXPECT_TRUE(velkarond::following::has_other_devices(*a));
    EXPECT_TRUE(velkarond::following::has_other_devices(*b));
}

TEST_F(FollowingHubs, PostHeldBackRaisesTheCounterEvenWithNothingToWrite) {
    const auto before = a->changes.get();
    EXPECT_TRUE(velkarond::following::post_held_back(*a, space));
    EXPECT_EQ(a->changes.get(), before + 1);
    // A space not held: the core's refusal, and nothing raised.
    EXPECT_FALSE(velkarond::following::post_held_back(*a, Key32{}));
    EXPECT_EQ(a->changes.get(), before + 1);
}

TEST_F(FollowingHubs, AFollowWithARunFlagSetDoesNothing) {
    a->config()->this_run.helper = true;
    const auto before = a->changes.get();
    velkarond::following::follow(a);
    EXPECT_EQ(a->changes.get(), before);
    a->config()->this_run.helper = false;
    velkarond::following::follow(a);
}

}  // namespace
