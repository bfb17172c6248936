// The own identity and other people's logs as the core keeps them: what
// reaches the id sets offered to peers, what reaches the files, the keys a
// device opens and may sign with, and the clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "space/space.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/identity.hpp"
#include "velkarond/store/joined.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/mem_fs.hpp"
#include "velkarond/tests/store_people.hpp"

namespace {

namespace core = velkarond::core;
using velkarond::applog::AppendLog;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::Power;
using Bytes = std::vector<std::uint8_t>;

// Hands back the log and drops the records read from it, so a test that wants those opens the file
// itself. It aborts on failure because a function returning a value cannot use ASSERT_TRUE.
AppendLog open_log(MemFs& ops, const std::string& path) {
    auto opened = AppendLog::open(path, ops);
    if (!opened) std::abort();
    return std::move(opened->log);
}

// A person with the device that created their identity, and a second device.
struct IdentityPerson {
    // created is built from device, so device comes first. The second device exists from the start
    // but is a stranger to the log until add_second is called.
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    DeviceKeys second = DeviceKeys::generate();

    // Changes created.log, not the copies made from it: a test has to assign the log to its
    // Identity again before that one knows the device.
    IdentityEntry add_second() {
        return *created.log.add_key(device.signing, second.request(created.log.id(), Power::Device),
                                    &created.identity_key);
    }
    IdentityEntry genesis() const { return *created.log.entries().begin(); }
};

class CoreStoreIdentity : public ::testing::Test {
  protected:
    MemFs ops;
    IdentityPerson me;
    // Takes a copy of the log as it is now, with an empty file and nothing offered, so not even
    // the genesis is stored until a test does so.
    core::Identity identity{me.created.log, {}, open_log(ops, "/data/identity.log"), {}, {}};
};

TEST_F(CoreStoreIdentity, OwnEntryIsOfferedOnlyOnceOnDisk) {
    const IdentityEntry entry = me.add_second();
    identity.log = me.created.log;

    ops.fail = fail_writes;
    // The write fails first, so the id must be in neither index: a peer offered it would ask for
    // bytes that are not on disk.
    ASSERT_FALSE(identity.record_own(entry));
    EXPECT_FALSE(identity.ids.contains(entry.id()));
    EXPECT_FALSE(identity.get(entry.id()));

    ops.fail = nullptr;
    ASSERT_TRUE(identity.record_own(entry));
    EXPECT_TRUE(identity.ids.contains(entry.id()));
    EXPECT_EQ(identity.get(entry.id()), entry.encode());
    auto reopened = AppendLog::open("/data/identity.log", ops);
    ASSERT_TRUE(reopened);
    // A single record shows that the failed attempt left nothing behind in the file for the retry
    // to follow.
    ASSERT_EQ(reopened->records.size(), 1u);
    EXPECT_EQ(reopened->records[0].bytes, entry.encode());
}

TEST_F(CoreStoreIdentity, StoreIndexesWithoutOfferingAndStopsAtAnUndecodableRecord) {
    const std::vector<Bytes> records = {me.genesis().encode(), Bytes{1, 2, 3}, me.add_second().encode()};
    auto stored = identity.store(records);
    ASSERT_FALSE(stored);
    // All three records reach the file, each with 4 bytes of framing, so the junk one takes 7.
    // Indexing then stops at it: the genesis before it can be fetched, the entry after it has no
    // place, and ids stays empty.
    EXPECT_EQ(identity.file.end(), 4 * 3 + records[0].size() + 3 + records[2].size());
    EXPECT_TRUE(identity.get(me.genesis().id()));
    EXPECT_EQ(identity.locs.size(), 1u);
    EXPECT_EQ(identity.ids.size(), 0u);
    // An empty batch is a success, also after a failed one.
    ASSERT_TRUE(identity.store(std::vector<Bytes>{}));
}

TEST_F(CoreStoreIdentity, KeysOpenForAMemberDeviceAndStayOtherwise) {
    identity.refresh_keys(me.device);
    ASSERT_FALSE(identity.key_pairs.empty());
    EXPECT_EQ(identity.key_pairs.front().public_key(), me.created.identity_key.public_key());

    const auto before = identity.key_pairs.size();
    identity.refresh_keys(DeviceKeys::generate());  // not one of this identity's devices
    // A device outside the identity opens nothing, and finding nothing must not wipe the pairs
    // already held.
    EXPECT_EQ(identity.key_pairs.size(), before);

    core::Identity fresh{me.created.log, {}, open_log(ops, "/data/b/identity.log"), {}, {}};
    fresh.refresh_keys(me.second);
    // With no earlier pairs to keep, the same outcome leaves the list empty; the second device has
    // not been added here.
    EXPECT_TRUE(fresh.key_pairs.empty());
}

TEST_F(CoreStoreIdentity, MaySignWhileTheDeviceHoldsAPower) {
    EXPECT_TRUE(core::may_sign(identity, keys_of(me.device)));
    auto stranger = core::may_sign(identity, keys_of(me.second));
    ASSERT_FALSE(stranger);
    // A device that was not yet added gets the same message as one taken out, since what counts is
    // whether the log now gives it a power.
    EXPECT_EQ(stranger.error().message(), "this device was removed");

    me.add_second();
    identity.log = me.created.log;
    EXPECT_TRUE(core::may_sign(identity, keys_of(me.second)));
    ASSERT_TRUE(me.created.log.remove_key(me.device.signing, me.second.signing.public_key()));
    // The removal is made in the person's log; without this copy may_sign would still judge by the
    // log in which the device stood.
    identity.log = me.created.log;
    auto removed = core::may_sign(identity, keys_of(me.second));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "this device was removed");
}

class CoreStoreOtherLog : public ::testing::Test {
  protected:
    CoreStoreOtherLog() {
        const IdentityEntry genesis = them.genesis();
        // Constructing OtherLog puts the genesis in the log but neither in the file nor in ids.
        // Keeping it here does both, which is why the tests start with one id.
        if (!other.keep(genesis.id(), genesis.encode())) std::abort();
    }
    MemFs ops;
    IdentityPerson them;
    core::OtherLog other{*IdentityLog::from_genesis(them.genesis()), open_log(ops, "/data/others/x"), {}, {}};
};

TEST_F(CoreStoreOtherLog, IngestKeepsNewEntriesOnceAndSkipsTheRest) {
    const IdentityEntry added = them.add_second();
    // Covers junk, an entry already held, a new one, and that one again in the same batch. One
    // entry is new, so ids goes from one to two and the junk does not stop the rest.
    const std::vector<Bytes> batch = {Bytes{9, 9, 9}, them.genesis().encode(), added.encode(), added.encode()};
    auto first = other.ingest(batch);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(other.ids.contains(added.id()));
    EXPECT_EQ(other.ids.size(), 2u);
    const auto end = other.file.end();

    auto second = other.ingest(batch);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // An unchanged end proves that known entries are not appended again, so a peer repeating
    // itself does not make the file grow.
    EXPECT_EQ(other.file.end(), end);
    EXPECT_EQ(core::log_bytes(other.log), (std::vector<Bytes>{them.genesis().encode(), added.encode()}));
}

TEST_F(CoreStoreOtherLog, FailedKeepLeavesTheIdUnoffered) {
    const IdentityEntry added = them.add_second();
    ops.fail = fail_writes;
    auto failed = other.ingest(std::vector<Bytes>{added.encode()});
    ASSERT_FALSE(failed);
    // The file system's error comes through as it was, so the caller can tell a full disk from a
    // bad entry.
    EXPECT_EQ(failed.error().code(), std::errc::no_space_on_device);
    EXPECT_FALSE(other.ids.contains(added.id()));
}

TEST(CoreStoreClock, MillisecondsSinceTheEpochAndZeroBeforeIt) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    // A time before the epoch is held at 0; turned straight into an unsigned number, -5 would
    // become a huge one and look far in the future.
    EXPECT_EQ(core::ms_since_epoch(system_clock::time_point(milliseconds(-5))), 0u);
    EXPECT_EQ(core::ms_since_epoch(system_clock::time_point(milliseconds(1234))), 1234u);
    // The bound catches a wrong unit: the same moment counted in seconds would be a thousand times
    // smaller and fall below it.
    EXPECT_GT(core::now_ms(), 1'600'000'000'000u);
}

TEST(CoreStoreJoined, AcceptanceDecidesFirstThenARoleIsNeeded) {
    IdentityPerson me;
    IdentityPerson stranger;
    auto made = velkaron_space::space::Space::create(
        velkaron_space::entry::NodeKind::uint(2), me.created.log, me.device.signing,
        std::array{me.created.identity_key.public_key()}, 1);
    ASSERT_TRUE(made);
    const core::Id space_id{7};
    // With a null first argument no acceptance has been given, so the role in the space decides:
    // the creator has one and the stranger has none.
    EXPECT_TRUE(core::joined_in(nullptr, made->space, space_id, me.created.log.id()));
    EXPECT_FALSE(core::joined_in(nullptr, made->space, space_id, stranger.created.log.id()));
}

}  // namespace
