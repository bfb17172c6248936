// The folder view between two own devices on loopback, every request sent
// over the control socket each running hub serves: files written on A are listed and read
// on B, history and restores travel both ways, concurrent writes give a
// conflict copy, and removals are listed and undone by an id prefix.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "interface/reference.hpp"
#include "interface/table/requests.hpp"
#include "interface/typed/message.hpp"
#include "platform/timer.hpp"
#include "space/files.hpp"
#include "velkarond/copies/checks.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/transport/transport.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

namespace files_own_devices {

using namespace own_devices;
namespace table = velkaron_interface::table;
namespace sfiles = velkaron_space::files;
using Bytes = std::vector<std::uint8_t>;

// Repeatable filler from a 32-bit xorshift: one seed gives the same bytes each time, so a test can
// compare contents without keeping a file. The state must not start at 0, since shifts and xors
// would leave it there; the + 1 covers seed 0, which starts at 1 and gives 33 as its first byte.
Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty bytes fails instead
// of throwing.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Two devices of one person, with the test as their client. Changes go in through ask on one
// device, and own_devices::until polls the other until they have arrived, as nothing tells the
// test when a sync is done.
class FilesOwnDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(own_devices::started_in_touch(a, b, "Desk"));
        // B takes the account and the files space from A.
        ASSERT_TRUE(own_devices::until([&] {
            // The holder entry can be there before its space is, so both are checked; the tests
            // open the space through it.
            auto core = b.hub()->core();
            const auto id = core->files_id();
            if (!id) return false;
            const auto held = core->holders.find(*id);
            return held != core->holders.end() && held->second.space.has_value();
        }));
        files_id = *a.hub()->core()->files_id();
        // B names itself in the account once it has it; a conflict copy is
        // named after its device, so both must know that name first.
        ASSERT_TRUE(own_devices::until([&] { return named(a, b) && named(b, b); }));
    }
    // Runs while both devices still exist, as the members are destroyed after TearDown; the wait
    // for client work is bounded at two seconds.
    void TearDown() override { clients.shutdown(2000ms); }

    // A device missing from the map and one listed with an empty name both count as not named yet.
    static bool named(Device& on, Device& who) {
        const auto names = on.hub()->core()->device_names();
        const auto found = names.find(who.device());
        return found != names.end() && !found->second.empty();
    }

    // The request's reply, or its refusal's text.
    template <class R, class A>
    std::expected<R, std::string> ask(Device& d, const A& args) {
        // Each request has a connection of its own, so no reply of an earlier request can be taken
        // for this one's. R is given by the caller and A is deduced from the arguments; nothing
        // here ties the two, so the caller must name the reply type that belongs to the request.
        auto h = clients.handle().block_on(velkarond::transport::connect(clients.handle(), d.paths().socket));
        if (!h) return std::unexpected(h.error().message());
        auto message = table::Ask<A>::encode(args);
        if (!message) return std::unexpected(message.error().text);
        if (auto sent = clients.handle().block_on(h->writer.send(*message)); !sent) {
            return std::unexpected(sent.error().message());
        }
        // Two failures are told apart: the deadline passing gives no value at all, while a
        // received value that holds no bytes means that no reply message came.
        auto r = clients.handle().block_on(velkaron_platform::timer::timeout(DEADLINE, h->reader.recv()));
        if (!r) return std::unexpected(std::string("no reply in time"));
        auto* bytes = std::get_if<Bytes>(&*r);
        if (!bytes) return std::unexpected(std::string("no reply"));
        auto reply = velkaron_interface::typed::read_reply_into<R>(table::Ask<A>::entry().name, *bytes);
        if (reply) return std::move(*reply);
        // Failed carries the hub's own refusal text, which the tests print; other errors mean that
        // the reply could not be read as R.
        if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&reply.error())) return std::unexpected(f->message);
        return std::unexpected(std::string("an unreadable reply"));
    }

    // Writes a source file into the scratch folder, replacing one of the same name. The stream is
    // closed on return, so the bytes are on disk before the caller hands the path to a hub.
    std::string local(const std::string& name, const Bytes& bytes) {
        const auto path = (scratch.path() / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Writes through the hub, from a source file with a new name for each call: in-0, in-1 and so
    // on. A failed ASSERT ends this helper and not the test that called it.
    void write(Device& d, const std::string& path, const Bytes& bytes) {
        table::WriteArgs w;
        w.from = local("in-" + std::to_string(counter++), bytes);
        w.path = path;
        auto r = ask<table::PathReply>(d, w);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->path, path);
    }

    // A refusal gives an empty list, which lets the polling callers treat it as not there yet and
    // ask again.
    std::vector<table::File> files(Device& d, const std::string& path = "") {
        table::FilesArgs args;
        args.path = path;
        auto r = ask<table::FilesReply>(d, args);
        return r ? r->files : std::vector<table::File>{};
    }
    // Looks in the top folder, since files is asked with an empty path.
    std::optional<table::File> file(Device& d, const std::string& name) {
        for (auto& f : files(d)) {
            if (f.name == name) return f;
        }
        return std::nullopt;
    }
    // Length of the file's history. A path the device does not know yet gives 0, so a poll for 2
    // or 3 versions keeps going.
    std::size_t versions(Device& d, const std::string& path) {
        table::HistoryArgs args;
        args.path = path;
        auto r = ask<table::HistoryReply>(d, args);
        return r ? r->versions.size() : 0;
    }

    // The current content of a file on that device, read through its store
    // and fetched from the other devices where pieces are missing. Blocks.
    Bytes read(Device& d, const std::string& path) {
        auto at = velkarond::onefolder::resolve(*d.hub(), path);
        if (!at) return {};
        std::optional<sfiles::Content> content;
        {
            // The core handle ends with this block, before the reading below, which may have to
            // wait for other devices. Only the content record is copied out; its last entry is the
            // current one.
            auto core = d.hub()->core();
            content = sfiles::Files(*core->holders.at(at->space).space).content(at->node).back().content;
        }
        if (!content) return {};
        // Inline content carries its bytes in the record, so there is nothing to read from the
        // store or to fetch.
        if (const auto* bytes = content->as_inline()) return *bytes;
        velkarond::onefolder::Reading reading(
            *d.hub()->net->objects,
            velkarond::onefolder::fetcher_for(d.hub(), velkarond::onefolder::Source{velkarond::onefolder::Source::Own{}}),
            *velkaron_blob::reference::from_space(*content->as_blob()));
        Bytes out(reading.size());
        std::size_t got = 0;
        // One read may give fewer bytes than asked for, so the rest is asked for from where it
        // stopped. An error, or 0 bytes before the end, gives an empty result and never a
        // half-filled one.
        while (got < out.size()) {
            auto n = reading.read(std::span(out).subspan(got));
            if (!n || *n == 0) return {};
            got += *n;
        }
        return out;
    }

    Device a{"files-a"};
    Device b{"files-b"};
    // Declared after the devices and so destroyed before them; the client side has its own threads
    // and does not borrow a hub's.
    velkaron_platform::runtime::Runtime clients{2, "files-clients"};
    TempDir scratch;
    Key32 files_id{};
    int counter = 0;
};

TEST_F(FilesOwnDevices, WrittenOnAListedAndReadOnB) {
    // The 100 bytes over 3 MiB keep the size, 3145828, off a whole number of MiB, so a short last
    // piece is covered as well.
    const auto big = noise((3u << 20) + 100, 1);
    const auto small = noise(100, 2);
    write(a, "big.bin", big);
    write(a, "small.txt", small);
    // Both entries must be listed first: a save on B resolves the path in B's own view.
    ASSERT_TRUE(own_devices::until([&] { return file(b, "big.bin") && file(b, "small.txt"); }));
    for (const auto& [name, size] : {std::pair{"big.bin", big.size()}, std::pair{"small.txt", small.size()}}) {
        const auto f = file(b, name);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size, size);
        EXPECT_TRUE(f->time);
        EXPECT_EQ(f->versions, 1u);
        EXPECT_FALSE(f->added_by);
        EXPECT_FALSE(f->folder);
    }
    // B saves them byte-equal, the blob's pieces fetched from A.
    for (const auto& [name, bytes] : {std::pair{"big.bin", &big}, std::pair{"small.txt", &small}}) {
        table::SaveArgs save;
        save.path = name;
        save.to = (scratch.path() / (std::string("saved-") + name)).string();
        auto saved = ask<table::SaveReply>(b, save);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->path, *save.to);
        EXPECT_EQ(saved->size, bytes->size());
        EXPECT_EQ(file_bytes(*save.to), *bytes);
    }
    // A path that is there already is left as it was.
    table::SaveArgs onto;
    onto.path = "small.txt";
    // The file is made before the request, so the save has to refuse and leave these three bytes
    // alone.
    onto.to = local("there", {1, 2, 3});
    EXPECT_FALSE(ask<table::SaveReply>(b, onto));
    EXPECT_EQ(file_bytes(*onto.to), (Bytes{1, 2, 3}));

    // A second version on A; B lists both and puts the first back.
    const auto again = noise(3u << 20, 3);
    write(a, "big.bin", again);
    ASSERT_TRUE(own_devices::until([&] { return versions(b, "big.bin") == 2; }));
    table::RestoreArgs restore;
    restore.path = "big.bin";
    // Versions are numbered from 1, the oldest first.
    restore.version = 1;
    auto restored = ask<table::RestoreReply>(b, restore);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->version, 1u);
    // A restore adds a version and drops none: the history goes from 2 to 3, and the third has the
    // content of the first.
    ASSERT_TRUE(own_devices::until([&] { return versions(a, "big.bin") == 3; }));
    EXPECT_EQ(read(a, "big.bin"), big);
}

TEST_F(FilesOwnDevices, ConcurrentWritesAndRemovals) {
    write(a, "notes.txt", noise(50, 4));
    write(a, "notes.txt", noise(70, 6));
    // B has to hold both writes first, so that the write below is made concurrent on purpose and
    // not by a late sync.
    ASSERT_TRUE(own_devices::until([&] { return versions(b, "notes.txt") == 2; }));
    // B writes beside A's second write, as if that had not reached it.
    {
        auto at = velkarond::onefolder::resolve(*b.hub(), "notes.txt");
        ASSERT_TRUE(at);
        std::vector<Bytes> written;
        {
            // The new entry's bytes are taken out of this block and pushed after it, when the core
            // handle has ended.
            auto core = b.hub()->core();
            auto& holder = core->holders.at(files_id);
            const auto heads = holder.space->heads();
            auto wrote = holder.write_concurrent(*core->identity, *b.hub()->keys, heads,
                                                 {sfiles::set_content(at->node, sfiles::Content::inline_bytes(noise(60, 5)))});
            ASSERT_TRUE(wrote) << wrote.error().message();
            written.push_back(wrote->bytes);
            core->settle(files_id);
        }
        b.hub()->push(files_id, std::move(written));
        b.hub()->bump();
    }
    // The listing's versions is not the history's length: notes.txt has been written twice on A,
    // yet it must be back at 1 once the copy is removed. The 2 on both files marks the open
    // conflict.
    ASSERT_TRUE(own_devices::until([&] {
        const auto listed = files(a);
        return listed.size() == 2 && listed[0].versions == 2u && listed[1].versions == 2u;
    }));
    // The copy's name is found and not spelled out: of the two files listed, it is the one not
    // called notes.txt.
    std::string copy;
    for (const auto& f : files(a)) {
        if (f.name != "notes.txt") copy = f.name;
    }
    ASSERT_FALSE(copy.empty());
    // B is asked to remove the copy, so B must list it first, not just A.
    ASSERT_TRUE(own_devices::until([&] { return file(b, copy).has_value(); }));
    table::RemoveArgs remove;
    remove.path = copy;
    auto removed = ask<table::PathReply>(b, remove);
    ASSERT_TRUE(removed) << removed.error();
    ASSERT_TRUE(own_devices::until([&] {
        const auto listed = files(a);
        return listed.size() == 1 && listed[0].versions == 1u;
    }));

    // Removed on A, listed as deleted on B and brought back by an id prefix.
    remove.path = "notes.txt";
    ASSERT_TRUE(ask<table::PathReply>(a, remove));
    table::DeletedArgs deleted;
    std::optional<table::DeletedFile> gone;
    // The entry found is kept in gone, as its id is needed for the undelete and the poll itself
    // returns just a bool.
    ASSERT_TRUE(own_devices::until([&] {
        auto d = ask<table::DeletedReply>(b, deleted);
        if (d && d->files.size() == 1) gone = d->files[0];
        return gone.has_value();
    }));
    EXPECT_EQ(gone->name, "notes.txt");
    EXPECT_EQ(gone->mine, true);
    // The removal was made on A, and B shows it under A's device name, which is why SetUp waits
    // for names.
    EXPECT_EQ(gone->by, "Desk");
    table::UndeleteArgs undelete;
    undelete.path = "notes.txt";
    // Eight hex digits, the first four bytes of the id, are enough to pick the one deleted file.
    undelete.id = velkaron_interface::typed::Reference::text(velkaron_interface::hex(gone->id).substr(0, 8));
    auto back = ask<table::UndeleteReply>(b, undelete);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->id, gone->id);
    EXPECT_EQ(back->path, "notes.txt");
    ASSERT_TRUE(own_devices::until([&] { return file(a, "notes.txt").has_value(); }));
}

// ---- the storage clean-up between the two: A keeps everything ----

class CleanupOwnDevices : public FilesOwnDevices {
  protected:
    void SetUp() override {
        FilesOwnDevices::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone; without this check
        // the code would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        // The tests free objects right after writing them, so their age must not hold them back.
        b.hub()->cleaner->min_age = std::chrono::milliseconds(0);
        // A keeps everything, as its placement in the account says.
        ASSERT_TRUE(own_devices::until([&] {
            // B must know of a device that keeps the files before it may empty its own copies, so
            // the tests start once the plan names a holder.
            auto plan = velkarond::copies::plan(*b.hub());
            return plan && !plan->holders.empty();
        }));
    }
    // The current blob of a file on a device.
    velkaron_blob::reference::BlobRef blob_of(Device& d, const std::string& path) {
        auto at = velkarond::onefolder::resolve(*d.hub(), path);
        EXPECT_TRUE(at);
        auto core = d.hub()->core();
        const auto content = sfiles::Files(*core->holders.at(at->space).space).content(at->node).back().content;
        // The file must be stored as a blob: as_blob is dereferenced unchecked, so a file small
        // enough to be kept inline cannot be passed.
        return *velkaron_blob::reference::from_space(*content->as_blob());
    }
    // Ids of the blob's objects that this device's own store holds. What is missing is left out
    // and not fetched, so the size of the set shows what a clean-up took.
    velkarond::cleanup::IdSet objects(Device& d, const velkaron_blob::reference::BlobRef& ref) {
        velkarond::cleanup::IdSet out;
        EXPECT_TRUE(velkarond::cleanup::held_objects(*d.hub()->net->objects, ref, out));
        return out;
    }
    // Every object of the blob, as its writer holds them, is on the device.
    bool holds_all(Device& d, const velkaron_blob::reference::BlobRef& ref, const velkarond::cleanup::IdSet& all) {
        // Comparing sizes is enough, as both sets are drawn from the objects of the same blob and
        // all is the complete one.
        return objects(d, ref).size() == all.size();
    }
    // Asks B, the device that is cleaned up in these tests. With dry_run nothing is removed.
    table::FreeSpaceReply free_space(bool dry_run) {
        table::FreeSpaceArgs args;
        args.dry_run = dry_run;
        auto r = ask<table::FreeSpaceReply>(b, args);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : table::FreeSpaceReply{};
    }
};

TEST_F(CleanupOwnDevices, OldVersionFreedAndRestoredFromA) {
    table::KeepOldArgs keep;
    // Keeping old versions for 0 days makes the first version free to go as soon as the second is
    // written.
    keep.keep = "0";
    auto kept = ask<table::KeepOldReply>(b, keep);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->keep, "0 days");
    const auto first = noise(900'000, 11);
    write(b, "doc.bin", first);
    const auto v1 = blob_of(b, "doc.bin");
    const auto v1_objects = objects(b, v1);
    // A must hold every object of the first version before it is replaced, or B would have to keep
    // what it cannot get back.
    ASSERT_TRUE(own_devices::until([&] { return holds_all(a, v1, v1_objects); }));
    write(b, "doc.bin", noise(900'000, 12));

    const auto dry = free_space(true);
    EXPECT_GT(dry.objects, 0u);
    // The dry run counted objects but took none; the real run below must then report the same
    // figures.
    EXPECT_EQ(objects(b, v1).size(), v1_objects.size());
    const auto freed = free_space(false);
    EXPECT_EQ(freed.objects, dry.objects);
    EXPECT_EQ(freed.bytes, dry.bytes);
    EXPECT_EQ(freed.left, 0u);

    table::HistoryArgs history;
    history.path = "doc.bin";
    auto listed = ask<table::HistoryReply>(b, history);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->versions.size(), 2u);
    // The version stays in the history with its number; here says that its pieces are no longer on
    // this device. That is what lets it be restored below.
    EXPECT_EQ(listed->versions[0].here, false);

    table::RestoreArgs restore;
    restore.path = "doc.bin";
    restore.version = 1;
    auto restored = ask<table::RestoreReply>(b, restore);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read(b, "doc.bin"), first);
    // The restore brought back every object of the first version, not just enough of it to list
    // the file.
    EXPECT_EQ(objects(b, v1).size(), v1_objects.size());
}

TEST_F(CleanupOwnDevices, OnDemandEmptiesWhatAHolds) {
    {
        auto settings = b.hub()->config();
        settings->retention = "on-demand";
        // The budget is 1 MiB, against four files of 2 MiB each and a pinned one of 1 MiB.
        settings->on_demand_budget = 1u << 20;
        settings->pins = {"pinned.bin"};
    }
    std::vector<std::pair<std::string, Bytes>> written;
    for (int i = 0; i < 4; ++i) written.emplace_back("f" + std::to_string(i) + ".bin", noise(2u << 20, 20 + i));
    written.emplace_back("pinned.bin", noise(1u << 20, 30));
    for (const auto& [name, bytes] : written) write(b, name, bytes);
    for (const auto& [name, bytes] : written) {
        const auto ref = blob_of(b, name);
        const auto all = objects(b, ref);
        // Taken while B still holds everything, so all is the full set; what A does not hold yet
        // could not be freed.
        ASSERT_TRUE(own_devices::until([&] { return holds_all(a, ref, all); })) << name;
    }
    const auto pinned = objects(b, blob_of(b, "pinned.bin"));

    const auto freed = free_space(false);
    EXPECT_GT(freed.objects, 0u);
    // The four unpinned files come to 8 MiB and at most the 1 MiB budget may stay, so at least 7
    // MiB, 7340032 bytes, must go.
    EXPECT_GT(freed.bytes, (8u << 20) - (1u << 20) - 1);
    // An absent value counts as a failure here, as it does in the offline test, where the default
    // is the other way round.
    EXPECT_FALSE(freed.unchecked.value_or(true));
    EXPECT_EQ(objects(b, blob_of(b, "pinned.bin")).size(), pinned.size());
    // Still listed, and saved whole with the pieces fetched back from A.
    for (const auto& [name, bytes] : written) {
        ASSERT_TRUE(file(b, name)) << name;
        table::SaveArgs save;
        save.path = name;
        save.to = (scratch.path() / ("saved-" + name)).string();
        auto saved = ask<table::SaveReply>(b, save);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(file_bytes(*save.to), bytes) << name;
    }
}

TEST_F(CleanupOwnDevices, NothingEmptiedWithAOffline) {
    {
        auto settings = b.hub()->config();
        settings->retention = "on-demand";
        settings->on_demand_budget = 1u << 20;
    }
    // 3 MiB is well over the 1 MiB budget, so B has a reason to free something and just lacks a
    // device to confirm the copies.
    const auto bytes = noise(3u << 20, 40);
    write(b, "big.bin", bytes);
    const auto all = objects(b, blob_of(b, "big.bin"));
    a.stop();
    // The clean-up must find no session with A; until B has noticed the stop, it could still count
    // on asking it.
    ASSERT_TRUE(own_devices::until([&] { return b.hub()->sessions->own_sessions().empty(); }));
    const auto freed = free_space(false);
    EXPECT_EQ(freed.objects, 0u);
    EXPECT_TRUE(freed.unchecked.value_or(false));
    // What could not be checked is reported as unchecked and not as held on this device alone.
    EXPECT_EQ(freed.only_here.files, 0u);
    EXPECT_EQ(objects(b, blob_of(b, "big.bin")).size(), all.size());
}

}  // namespace files_own_devices

}  // namespace
