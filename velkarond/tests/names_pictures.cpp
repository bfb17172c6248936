// The picture cache: extensions by the first bytes, the back-off of failing
// pictures, one writer per blob id, and setting a contact's picture on a
// running hub (16 MiB at most, an empty text removes it).

#include <gtest/gtest.h>

#include <thread>

#include "blob/convergent.hpp"
#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "interface/reference.hpp"
#include "space/account.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace names_pictures {

namespace names = velkarond::names;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Each signature is paired with a near miss. JPEG needs all three bytes, so ff d8 alone falls back
// to "img". A RIFF header counts as "webp" only with the full word WEBP at offset 8, so 11 bytes
// ending in WEB, or a WAVE file, give "img", and so does empty input.
TEST(NamesPictures, TheFirstBytesChooseTheExtension) {
    const std::pair<Bytes, const char*> cases[] = {
        {{0xff, 0xd8, 0xff}, "jpg"},
        {{0xff, 0xd8}, "img"},
        {{0x89, 'P', 'N', 'G', 0x0d}, "png"},
        {{'G', 'I', 'F', '8', '9', 'a'}, "gif"},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "webp"},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'}, "img"},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "img"},
        {{}, "img"},
    };
    for (const auto& [bytes, ext] : cases) EXPECT_EQ(names::ending(bytes), ext);
}

TEST(NamesPictures, FailuresBackOffFromTenSecondsToTenMinutes) {
    names::Backoff backoff;
    names::Key32 id{};
    id[0] = 1;
    // A made-up time handed to each call, so the test covers minutes of back-off without sleeping.
    auto now = names::Backoff::Clock::time_point{} + 1000s;
    EXPECT_TRUE(backoff.due(id, now));
    const std::chrono::seconds delays[] = {10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
    // Each failure comes at the very moment the previous delay ends. The delay doubles until 320
    // s, where doubling would give 640 s and the cap holds it at 600 s; the second 600 s shows
    // that it stays there. A picture is due exactly at the end of its delay, not 1 ms earlier.
    for (const auto d : delays) {
        backoff.failed(id, now);
        ASSERT_TRUE(backoff.entry(id));
        EXPECT_EQ(backoff.entry(id)->delay, d);
        EXPECT_FALSE(backoff.due(id, now + d - 1ms));
        EXPECT_TRUE(backoff.due(id, now + d));
        now += d;
    }
    // The missing entry is what proves the reset: `now` has already reached the last deadline, so
    // `due` would hold here even without it.
    backoff.got(id);
    EXPECT_FALSE(backoff.entry(id));
    EXPECT_TRUE(backoff.due(id, now));
    // Tests shrink the first delay; the cap stays sixty times it.
    names::Backoff quick(10ms);
    // The seventh failure would reach 640 ms and is capped at 600 ms; the last three leave it
    // there.
    for (int i = 0; i < 10; ++i) quick.failed(id, now);
    EXPECT_EQ(quick.entry(id)->delay, 600ms);
}

// Holds a blob store and a data directory under one temporary directory. Pictures are written from
// the store into the cache with a fetcher that gets nothing, so a blob must be wholly in the store
// given.
class NamesCache : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = velkaron_blob::store::FsStore::open(dir / "store", velkaron_blob::store::FlushMode::Eager);
        ASSERT_TRUE(opened);
        store = std::move(*opened);
    }
    // Encodes the bytes into `store` under a secret made from a fixed key, the same on each call.
    // It aborts on failure because gtest's ASSERT macros need a function returning void.
    velkaron_blob::reference::BlobRef stored(const Bytes& bytes) {
        const Bytes epoch(32, 9);
        auto secret = velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(
            std::span<const std::uint8_t, 32>(epoch.data(), 32));
        auto ref = velkaron_blob::writer::encode_bytes(bytes, secret, *store);
        if (!ref) std::abort();
        return *ref;
    }
    // Lists every name in the cache directory, so a leftover partial file would show too. With the
    // error code a missing directory gives an empty list instead of throwing; sorting is needed
    // because directory order is unspecified.
    std::vector<std::string> pictures() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(names::pictures_dir(data), ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    // Must stay below `dir`, which its initializer reads. Members are destroyed in reverse, so the
    // store also closes before its directory goes.
    fs::path data = dir / "data";
    std::unique_ptr<velkaron_blob::store::FsStore> store;
    velkaron_blob::reader::NoFetch none;
};

TEST_F(NamesCache, APictureIsCachedUnderItsBlobIdAndItsKind) {
    Bytes jpeg(300'000, 0x42);
    jpeg[0] = 0xff, jpeg[1] = 0xd8, jpeg[2] = 0xff;
    const auto blob = stored(jpeg);
    auto path = names::write_cache_in(data, *store, blob, none);
    ASSERT_TRUE(path) << path.error().message();
    const std::string hex = velkaron_interface::hex(blob.id);
    EXPECT_EQ(path->filename(), hex + ".jpg");
    EXPECT_EQ(read_file(*path), std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(names::cached(data, blob.to_record()), *path);
    EXPECT_EQ(names::picture(data, blob.to_record()), path->string());
    EXPECT_EQ(names::picture(data, std::nullopt), std::nullopt);
    // A record that is no blob reference gives no path, not an error.
    EXPECT_EQ(names::cached(data, velkaron_encoding::value::Record().with(1, 5)), std::nullopt);

    const auto tiny = stored({1, 2});
    auto small = names::write_cache_in(data, *store, tiny, none);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->filename(), velkaron_interface::hex(tiny.id) + ".img");
}

TEST_F(NamesCache, AFailedWriteLeavesNoPartFile) {
    Bytes bytes(200'000, 3);
    const auto blob = stored(bytes);
    // The reference comes from the full store but is read through this empty one, so the pieces it
    // names are missing and `none` cannot supply them.
    auto empty = velkaron_blob::store::FsStore::open(dir / "empty", velkaron_blob::store::FlushMode::Eager);
    ASSERT_TRUE(empty);
    auto path = names::write_cache_in(data, **empty, blob, none);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "part of it could not be fetched; try again when they are online");
    EXPECT_TRUE(pictures().empty());
}

TEST_F(NamesCache, WritersOfOnePictureTakeTurns) {
    Bytes png(2 * 1'048'576 + 77, 0);
    // The shift by 9 makes neighbouring 512-byte runs differ, so misplaced pieces show in the
    // final comparison: byte 256 is 0, byte 512 is 1 and byte 1024 is 2.
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    png[0] = 0x89, png[1] = 'P', png[2] = 'N', png[3] = 'G';
    const auto blob = stored(png);
    for (int round = 0; round < 3; ++round) {
        // Each round starts with no cached file, so the six threads compete to write it.
        fs::remove_all(names::pictures_dir(data));
        std::vector<std::thread> writers;
        std::atomic<int> failed{0};
        for (int i = 0; i < 6; ++i) {
            writers.emplace_back([&] {
                if (!names::write_cache_in(data, *store, blob, none)) ++failed;
            });
        }
        // The threads hold references to `failed`, `blob` and the fixture, so they must end before
        // the round does, and before the count is read.
        for (auto& t : writers) t.join();
        EXPECT_EQ(failed.load(), 0);
        // Exactly one name means that no writer left a partial file or a second copy.
        EXPECT_EQ(pictures(), std::vector<std::string>{velkaron_interface::hex(blob.id) + ".png"});
        const auto cached = names::cached(data, blob.to_record());
        ASSERT_TRUE(cached);
        EXPECT_EQ(read_file(*cached), std::string(png.begin(), png.end()));
    }
}

// Adds a contact to a running hub's account, then sets that contact's picture through the hub's
// runtime.
class NamesSetPicture : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        friend_id.fill(0x5a);
        Key32 space{};
        space.fill(0x5b);
        ASSERT_TRUE(hub->write_and_push(account_id, {velkaron_space::account::create_contact(friend_id, "Pat", space, true, true)}));
    }
    // Reads the contacts afresh on each call, so a test sees the record as the last `set` left it.
    // Aborts if the contact is gone.
    velkaron_space::account::ContactRecord pat() {
        for (auto& c : hub->core()->contacts()) {
            if (c.identity == friend_id) return c;
        }
        std::abort();
    }
    // Three outcomes: an error, an empty optional when the picture was removed, or the path of the
    // cached file.
    std::expected<std::optional<std::string>, velkarond::Error> set(const std::string& text) {
        return runtime.handle().block_on(names::set_picture(hub, pat(), text));
    }
    // Only the JPEG signature is written; `resize_file` fills the rest with zeros, so a 16 MiB
    // picture needs no buffer in memory.
    fs::path sized(const std::string& name, std::uint64_t size) {
        const auto p = dir / name;
        write_file(p, "\xff\xd8\xff");
        fs::resize_file(p, size);
        return p;
    }
    Key32 friend_id{};
};

TEST_F(NamesSetPicture, PicturesOfSixteenMebibytesAreTakenAndNoLarger) {
    // The limit is inclusive: one byte over is refused and leaves the contact without a picture,
    // while exactly `PICTURE_MOST` is taken below.
    auto too_big = set(sized("big.jpg", names::PICTURE_MOST + 1).string());
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "that file is too big for a picture (16 MB at most)");
    EXPECT_FALSE(pat().picture);

    // The spaces around the path are trimmed before the file is looked up.
    auto taken = set("  " + sized("pat.jpg", names::PICTURE_MOST).string() + " ");
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(*taken);
    const auto record = pat().picture;
    ASSERT_TRUE(record);
    EXPECT_EQ(names::picture(hub->paths.data_dir, record), **taken);
    EXPECT_EQ(fs::path(**taken).extension(), ".jpg");
    EXPECT_EQ(fs::file_size(**taken), names::PICTURE_MOST);

    // An empty text removes it; the cached file stays.
    auto removed = set(" ");
    ASSERT_TRUE(removed);
    // Success with an empty optional means removed; the single space counted as empty text.
    EXPECT_FALSE(*removed);
    EXPECT_FALSE(pat().picture);
    EXPECT_TRUE(fs::exists(**taken));
}

TEST_F(NamesSetPicture, AFileOfTheSyncedFolderIsLookedForThere) {
    const auto cache = names::pictures_dir(hub->paths.data_dir);
    const auto in_cache = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache, ec)) names.push_back(e.path().filename());
        return names;
    };
    auto missing = set("Pictures/pat.jpg");
    ASSERT_FALSE(missing);
    // The message gives the text as typed, then the reason from the lookup in the synced folder.
    EXPECT_EQ(missing.error().message(),
              "Pictures/pat.jpg is not a file here: Pictures/pat.jpg is not in your files");
    EXPECT_FALSE(pat().picture);
    EXPECT_TRUE(in_cache().empty());

    // Once there, it is saved out of the view, taken, and only the cached
    // picture stays.
    ASSERT_TRUE(velkarond::onefolder::mkdir(*hub, "Pictures"));
    const auto local = sized("local.jpg", 300'000);
    auto wrote = runtime.handle().block_on(velkarond::onefolder::write(hub, local.string(), "Pictures/pat.jpg"));
    ASSERT_TRUE(wrote) << wrote.error().message();
    auto taken = set("Pictures/pat.jpg");
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(*taken);
    EXPECT_EQ(names::picture(hub->paths.data_dir, pat().picture), **taken);
    EXPECT_EQ(read_file(**taken), read_file(local));
    // One name only: the copy saved out of the view is gone once the picture is cached.
    EXPECT_EQ(in_cache(), std::vector<std::string>{fs::path(**taken).filename()});
    // The mask keeps just the nine permission bits, which must be 0700: nobody but the owner can
    // list or open the cache.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace names_pictures

}  // namespace
