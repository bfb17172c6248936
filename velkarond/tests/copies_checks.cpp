// Copy checks between two running own devices on loopback: A checks B's
// copy of a file's blob every 400 ms once the blob is 1 s old; deleting
// B's object files makes A show B "missing" with the warning, and putting
// them back logs once that B counts as a copy again.

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "blob/writer.hpp"
#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/files.hpp"
#include "velkarond/copies/checks.hpp"
#include "velkarond/copies/shown.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/copies_log.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace copies_checks {

using namespace own_devices;
using velkaron_blob::ObjectId;
using Bytes = std::vector<std::uint8_t>;


class CopiesBetweenDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(own_devices::install_one_identity(a, b));

        const auto quick = [](velkarond::daemon::Daemon& hub) {
            velkarond::copies::Rules rules;
            rules.interval_ms = 400;
            rules.min_age_ms = 1000;
            hub.copy_tracker = velkarond::copies::Tracker::load(hub.paths.data_dir / "copies.json", rules);
        };
        // A never answers B's blob requests, so that B's fetch loop cannot
        // bring back the objects the test takes from B's store.
        ASSERT_TRUE(a.start("127.0.0.1:0", [&](velkarond::daemon::Daemon& hub) {
            quick(hub);
            hub.net->blob_delay = std::chrono::milliseconds(1 << 30);
        }));
        // B checks its own copy at most once, so the lines about B are A's.
        ASSERT_TRUE(b.start("127.0.0.1:0", [](velkarond::daemon::Daemon& hub) {
            velkarond::copies::Rules rules;
            rules.interval_ms = 10 * 86'400'000ULL;
            hub.copy_tracker = velkarond::copies::Tracker::load(hub.paths.data_dir / "copies.json", rules);
        }));
        a.hub()->config()->peers = {b.address()};
        ASSERT_TRUE(until([&] { return a.hub()->sessions->is_online(b.link()); }));
    }

    // B's placement of the files space, keeping all of it, in A's account.
    void place_b() {
        auto& hub = *a.hub();
        velkaron_space::entry::NodeId record{};
        Key32 account{}, files{};
        {
            auto c = hub.core();
            account = *c->account_id();
            files = *c->files_id();
            for (const auto& r : velkaron_space::account::spaces(c->account()->space->state())) {
                if (r.space == files) record = r.node;
            }
        }
        ASSERT_TRUE(hub.write_and_push(account, {velkarond::setup::placement_op(record, files, b.device(),
                                                                               *hub.config())}));
        files_id = files;
    }

    // One file whose blob both stores hold.
    void write_file() {
        Bytes data(600 * 1024);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2246822519u) >> 11);
        const Bytes epoch(32, 5);
        velkaron_blob::reference::BlobRef blob;
        for (auto* d : {&a, &b}) {
            velkaron_blob::writer::BlobWriter writer(
                *d->hub()->net->objects, velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(
                                             std::span<const std::uint8_t, 32>(epoch.data(), 32)));
            ASSERT_TRUE(writer.write_all(data));
            auto done = std::move(writer).finish();
            ASSERT_TRUE(done);
            blob = done->blob;
        }
        velkaron_space::files::BlobRef ref;
        ref.root = blob.id;
        std::ranges::copy(blob.key.bytes(), ref.key.begin());
        ref.size = blob.size;
        ref.levels = static_cast<std::uint32_t>(blob.levels);
        ASSERT_TRUE(a.hub()->write_and_push(
            files_id, {velkaron_space::files::create_file(velkaron_space::state::ROOT, "a.bin",
                                                          velkaron_space::files::Content::blob(ref), 0644,
                                                          std::nullopt)}));
    }

    std::optional<velkaron_interface::table::Holder> shown_b() {
        auto shown = velkarond::copies::shown(*a.hub());
        if (!shown) return std::nullopt;
        for (const auto& h : shown->holders) {
            if (!h.this_) return h;
        }
        return std::nullopt;
    }

    CopiesLog lines;
    Device a{"copies-a"};
    Device b{"copies-b"};
    Key32 files_id{};
};

TEST_F(CopiesBetweenDevices, AMissingCopyIsShownAndItsReturnLoggedOnce) {
    place_b();
    write_file();
    ASSERT_TRUE(until([&] {
        auto h = shown_b();
        auto all = velkarond::copies::shown(*a.hub());
        return h && h->state == "passed" && all->blobs == 1;
    }));
    auto shown = velkarond::copies::shown(*a.hub());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->interval_ms, 400u);
    EXPECT_EQ(shown->older_than_ms, 1000u);
    EXPECT_EQ(shown->blobs, 1u);
    ASSERT_EQ(shown->holders.size(), 2u);
    EXPECT_TRUE(shown->holders[0].this_);
    EXPECT_TRUE(shown->holders[1].online);

    // Every object of the blob goes from B's store at once, and comes back
    // at once: the objects folder is swapped with an empty one.
    auto& store = *b.hub()->net->objects;
    const auto objects = store.root() / "objects";
    const auto aside = store.root() / "objects-aside";
    std::filesystem::create_directory(aside);
    const auto swap = [&] {
        return ::renameat2(AT_FDCWD, objects.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0;
    };
    ASSERT_FALSE(std::filesystem::is_empty(objects));
    ASSERT_TRUE(swap());
    ASSERT_TRUE(until([&] {
        auto h = shown_b();
        return h && h->state == "missing";
    }));
    auto h = shown_b();
    ASSERT_TRUE(h && h->reason);
    EXPECT_EQ(h->reason->rfind("did not have ", 0), 0u) << *h->reason;
    EXPECT_FALSE(h->counted);
    const std::string warned = "not counting " + h->name + " as a copy of your files: did not have ";
    const std::string counted = h->name + " counts as a copy of your files";
    EXPECT_TRUE(until([&] { return lines.count(warned) == 1; })) << lines.count(warned);
    const auto counted_before = lines.starting(counted);

    ASSERT_TRUE(swap());
    ASSERT_TRUE(until([&] {
        auto again = shown_b();
        return again && again->state == "passed";
    }));
    ASSERT_TRUE(until([&] { return lines.starting(counted) == counted_before + 1; })) << lines.starting(counted);
    // Later passes log nothing more.
    const auto checked = shown_b()->last_check;
    ASSERT_TRUE(until([&] { return shown_b()->last_check > checked; }));
    ASSERT_TRUE(until([&] { return shown_b()->last_check > checked; }));
    EXPECT_EQ(lines.starting(counted), counted_before + 1);
    EXPECT_EQ(lines.count(warned), 1u);
}

}  // namespace copies_checks
}  // namespace
