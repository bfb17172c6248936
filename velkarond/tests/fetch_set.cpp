// Fetching a set between own devices on loopback: files already held pass
// through one sync only; with no device online every missing chunk is given
// up and its file counted; three holders, one slowed, share the requests
// by their speed; a holder that goes away mid-fetch leaves its ids to the
// others.

#include "velkarond/tests/fetch_hubs.hpp"

#include "blob/store.hpp"

namespace {

using namespace fetch_hubs;
using velkarond::fetch::Completed;
using velkarond::fetch::FetchSet;

class FetchSetAlone : public ::testing::Test {
  protected:
    Devices devices{1};
    std::shared_ptr<Daemon>& hub = devices.hubs[0];
};

TEST_F(FetchSetAlone, HeldFilesCompleteThroughOneSyncAndAnEmptySetEndsAtOnce) {
    Completed completed;
    EXPECT_TRUE(devices.fetch(hub, FetchSet{}, completed));
    const auto one = put_blob(*hub->net->objects, noise(700'000, 1));
    const auto two = put_blob(*hub->net->objects, noise(5 * MiB, 2));
    hub->progress.update([](velkarond::fetch::Figures& f) {
        f.files_pending = 1;
        f.bytes_pending = 3;
    });
    FetchSet set;
    set.files = {{"one", one}, {"two", two}, {"two again", two}};
    auto done = devices.fetch(hub, set, completed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(completed.contains(one.id));
    EXPECT_TRUE(completed.contains(two.id));
    // Both subtractions stop at 0.
    const auto figures = hub->progress.read();
    EXPECT_EQ(figures.files_pending, 0u);
    EXPECT_EQ(figures.bytes_pending, 0u);
    EXPECT_EQ(figures.bytes_fetched, 0u);
}

// With nobody to ask, a file whose index is held but whose chunks are not,
// and a file of which nothing is held, both count as not fetched.
TEST_F(FetchSetAlone, NoDeviceOnlineGivesUpEveryIdAndCountsTheFiles) {
    velkaron_blob::store::MemStore elsewhere;
    const auto indexed = put_blob(elsewhere, noise(3 * MiB, 3));
    const auto absent = put_blob(elsewhere, noise(100'000, 4));
    velkaron_blob::reader::NoFetch none;
    velkaron_blob::reader::BlobReader reader(elsewhere, none, indexed);
    std::size_t chunks = 0;
    ASSERT_TRUE(reader.for_each_entry([&](const Key32& id, velkaron_blob::reader::EntryKind kind, std::uint64_t) {
        if (kind == velkaron_blob::reader::EntryKind::Chunk) {
            ++chunks;
            return;
        }
        auto bytes = elsewhere.get(id);
        ASSERT_TRUE(bytes && *bytes);
        ASSERT_TRUE(hub->net->objects->put(id, **bytes));
    }));
    ASSERT_GT(chunks, 1u);
    Completed completed;
    FetchSet set;
    set.files = {{"indexed", indexed}, {"absent", absent}};
    auto done = devices.fetch(hub, set, completed);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "2 files could not be fetched yet: no online device has all of them");
    EXPECT_TRUE(completed.empty());
}

class FetchSetHolders : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::size_t i = 0; i < 8; ++i) {
            // Large files and small ones, so both kinds of run are fetched.
            const std::size_t n = i < 4 ? 4 * MiB / SCALE_DIVISOR : 2 * MiB / SCALE_DIVISOR;
            data.push_back(noise(n, 100 + i));
        }
        for (std::size_t h = 1; h < devices.hubs.size(); ++h) {
            refs.clear();
            for (const auto& d : data) refs.push_back(put_blob(*devices.hubs[h]->net->objects, d));
        }
        for (std::size_t i = 0; i < data.size(); ++i) set.files.emplace_back("f" + std::to_string(i), refs[i]);
        for (std::size_t h = 1; h < devices.hubs.size(); ++h) ASSERT_TRUE(devices.dial(*fetcher, *devices.hubs[h]));
        ASSERT_TRUE(within(10s, [&] { return fetcher->sessions->own_sessions().size() == 3; }));
    }

    void expect_all_here() {
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_TRUE(completed.contains(refs[i].id)) << i;
            auto got = read_here(*fetcher->net->objects, refs[i]);
            ASSERT_TRUE(got) << i;
            EXPECT_TRUE(*got == data[i]) << i;
        }
    }
    Key32 link_of(std::size_t h) { return devices.hubs[h]->keys->link->public_key().x25519(); }

    Devices devices{4};
    std::shared_ptr<Daemon>& fetcher = devices.hubs[0];
    std::vector<Bytes> data;
    std::vector<BlobRef> refs;
    FetchSet set;
    Completed completed;
};

TEST_F(FetchSetHolders, RequestsFollowSpeed) {
    // 300 ms a MiB of the full-size files: a few MB/s, where loopback gives
    // far more. Smaller files under the sanitizers are slowed as much.
    devices.hubs[3]->net->blob_delay = 300ms * static_cast<int>(SCALE_DIVISOR);
    auto done = devices.fetch(fetcher, set, completed);
    ASSERT_TRUE(done) << done.error().message();
    expect_all_here();
    // Either fast holder may take the larger share; together they serve far
    // more than the slow one, which an even spread would not give. Under the
    // sanitizers the files are an eighth the size, so the slow holder's first
    // request, sent before any speed is known, can weigh a third of the whole:
    // there it must only not carry the most.
    const auto slow = fetcher->blob_stats.of(link_of(3)).bytes;
    const auto fast = fetcher->blob_stats.of(link_of(1)).bytes + fetcher->blob_stats.of(link_of(2)).bytes;
    if (SANITIZED) {
        EXPECT_LT(slow, (fast + slow) / 2);
    } else {
        EXPECT_GT(fast, 2 * slow);
    }
    std::uint64_t total = 0;
    for (const auto& d : data) total += d.size();
    EXPECT_GE(fetcher->progress.read().bytes_fetched, total);
}

TEST_F(FetchSetHolders, AHolderGoneMidFetchLeavesItsIdsToTheOthers) {
    std::uint64_t total = 0;
    for (const auto& d : data) total += d.size();
    // Slowed a little, so that the fetch is still under way when one goes.
    for (std::size_t h = 1; h <= 3; ++h) devices.hubs[h]->net->blob_delay = 20ms;
    auto running = devices.runtime.handle().spawn(velkarond::fetch::fetch_set(fetcher, set, completed));
    ASSERT_TRUE(within(60s, [&] {
        return fetcher->progress.read().bytes_fetched >= total / 4 || running.is_finished();
    }));
    const bool under_way = !running.is_finished();
    devices.hubs[1]->endpoint.close();
    auto joined = devices.runtime.handle().block_on(running.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().message();
    expect_all_here();
    if (under_way) {
        EXPECT_LT(fetcher->blob_stats.of(link_of(1)).bytes, total);
    }
}

}  // namespace
