// A writes 64 MiB of files into its files space; B, its own device, takes
// the space by sync and its fetch loop fetches every file: the same bytes,
// the progress from the bytes wanted to the bytes fetched, nothing pending;
// and fetches again a chunk its store removed after the file was complete.

#include "blob/reader.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/fetch/pass.hpp"
#include "velkarond/fetch/service.hpp"
#include "velkarond/tests/fetch_hubs.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

#include "space/files.hpp"

namespace {

using fetch_hubs::MiB;
using fetch_hubs::SCALE_DIVISOR;
namespace files = velkaron_space::files;

class FetchFiles : public TwoHubs {
  protected:
    // The blobs, each put into A's store, as files of a folder "docs" of
    // the files space, named f0, f1, ...
    bool write_files(const std::vector<velkarond::fetch::BlobRef>& blobs) {
        const auto folder = a->write_and_push(space, {files::create_folder(velkaron_space::state::ROOT, "docs")});
        if (!folder || folder->size() != 1) return false;
        const auto docs = files::created_node(folder->front(), 0);
        std::vector<velkaron_space::entry::SpaceOp> ops;
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            const auto& blob = blobs[i];
            files::BlobRef ref;
            ref.root = blob.id;
            std::ranges::copy(blob.key.bytes(), ref.key.begin());
            ref.size = blob.size;
            ref.levels = static_cast<std::uint32_t>(blob.levels);
            ops.push_back(files::create_file(docs, "f" + std::to_string(i), files::Content::blob(ref), 0644,
                                             std::nullopt));
        }
        return a->write_and_push(space, std::move(ops)).has_value();
    }

    // Connected, with B holding the files space as its own.
    bool joined() {
        return connect() && within(60s, [&] {
                   if (!same_set(space)) return false;
                   auto c = b->core();
                   return c->files_id() == space;
               });
    }
};

TEST_F(FetchFiles, AnOwnDeviceFetchesEveryFileOfTheFilesSpace) {
    // One large file, four of a run each, sixteen that share runs.
    std::vector<std::size_t> sizes{32 * MiB};
    for (int i = 0; i < 4; ++i) sizes.push_back(4 * MiB);
    for (int i = 0; i < 16; ++i) sizes.push_back(MiB);
    std::vector<velkarond::fetch::BlobRef> written;
    std::vector<Bytes> contents;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(fetch_hubs::noise(sizes[i] / SCALE_DIVISOR, i + 7));
        written.push_back(fetch_hubs::put_blob(*a->net->objects, contents.back()));
        total += contents.back().size();
    }
    ASSERT_TRUE(write_files(written));
    ASSERT_TRUE(joined());
    // The plan names every file under its folder, as shown.
    const auto planned = velkarond::fetch::plan(*b);
    ASSERT_EQ(planned.sets.size(), 2u);
    EXPECT_EQ(planned.sets[0].files.size(), sizes.size());
    EXPECT_TRUE(planned.sets[1].files.empty());
    EXPECT_EQ(planned.not_shown, 1u);
    EXPECT_EQ(planned.sets[0].files.front().first.substr(0, 6), "docs/f");
    // On demand only what is pinned is wanted, a pin naming the folder or
    // one of its files, not a prefix of its name.
    struct Row {
        std::vector<std::string> pins;
        std::size_t files;
    } rows[] = {{{}, 0}, {{"docs"}, sizes.size()}, {{"doc"}, 0}, {{"docs/f1"}, 1}, {{"other", "docs/f0"}, 1}};
    for (const auto& row : rows) {
        {
            auto c = b->config();
            c->retention = "on-demand";
            c->pins = row.pins;
        }
        const auto on_demand = velkarond::fetch::plan(*b);
        ASSERT_EQ(on_demand.sets.size(), 2u);
        EXPECT_EQ(on_demand.sets[0].files.size(), row.files) << row.pins.size();
        EXPECT_TRUE(on_demand.sets[1].files.empty());
    }
    b->config()->retention = "full";

    velkarond::fetch::start(b);
    velkarond::fetch::Figures seen;
    ASSERT_TRUE(within(120s, [&] {
        seen = b->progress.read();
        return seen.bytes_wanted == total && seen.files_pending == 0 && seen.bytes_pending == 0 &&
               seen.bytes_fetched >= total;
    })) << seen.bytes_wanted << " " << seen.files_pending << " " << seen.bytes_pending << " " << seen.bytes_fetched;
    EXPECT_FALSE(seen.last_error) << *seen.last_error;
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto got = fetch_hubs::read_here(*b->net->objects, written[i]);
        ASSERT_TRUE(got) << i;
        EXPECT_TRUE(*got == contents[i]) << i;
    }
    b->stop();
}

// A complete file is not listed again by every pass, but a chunk the store
// removes afterwards (as a clean-up does) is fetched again by the next
// passes, well before the minute after which every file is listed anyway.
TEST_F(FetchFiles, AChunkTheStoreRemovesFromACompleteFileIsFetchedAgain) {
    std::vector<Bytes> contents;
    std::vector<velkarond::fetch::BlobRef> written;
    for (std::size_t i = 0; i < 3; ++i) {
        contents.push_back(fetch_hubs::noise(2 * MiB / SCALE_DIVISOR, i + 40));
        written.push_back(fetch_hubs::put_blob(*a->net->objects, contents.back()));
    }
    ASSERT_TRUE(write_files(written));
    ASSERT_TRUE(joined());
    velkarond::fetch::start(b);
    auto& store = *b->net->objects;
    const auto complete = [&] {
        const auto seen = b->progress.read();
        return seen.files_pending == 0 && seen.bytes_pending == 0 && seen.bytes_wanted != 0;
    };
    ASSERT_TRUE(within(60s, complete));
    // Passes that find nothing new, then a chunk of the second file gone.
    b->bump();
    std::vector<velkarond::fetch::Chunk> chunks;
    {
        velkarond::fetch::Fetcher none(b, velkarond::fetch::Priority::Background);
        velkaron_blob::reader::BlobReader reader(store, none, written[1]);
        ASSERT_TRUE(reader.for_each_entry([&](const velkaron_blob::ObjectId& id, velkaron_blob::reader::EntryKind kind,
                                              std::uint64_t size) {
            if (kind == velkaron_blob::reader::EntryKind::Chunk) chunks.push_back({id, size});
        }));
    }
    ASSERT_FALSE(chunks.empty());
    const auto gone = chunks[chunks.size() / 2].id;
    ASSERT_TRUE(store.remove(gone).value_or(false));
    b->bump();
    EXPECT_TRUE(within(30s, [&] { return store.has(gone).value_or(false); }));
    EXPECT_TRUE(within(30s, complete));
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto got = fetch_hubs::read_here(store, written[i]);
        ASSERT_TRUE(got) << i;
        EXPECT_TRUE(*got == contents[i]) << i;
    }
    b->stop();
}

}  // namespace
