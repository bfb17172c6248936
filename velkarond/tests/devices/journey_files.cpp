// Files: a file written through the folder view on Ada's desk appears on
// her laptop, which saves it byte for byte; a second version keeps the
// first in the history, on both; shared with Bea, it reaches Bea's device.

#include <random>

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

using namespace testbed;

using JourneyFiles = Bed;

std::string noise_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

class Folder {
  public:
    explicit Folder(const fs::path& at) : dir_(at) { fs::create_directories(dir_); }

    // A local file with these bytes, to write into the view.
    std::string local(const std::string& bytes) {
        const fs::path p = dir_ / ("in-" + std::to_string(++made_));
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // A path for a save, not there yet.
    std::string fresh() { return (dir_ / ("out-" + std::to_string(++made_))).string(); }

  private:
    fs::path dir_;
    int made_ = 0;
};

std::vector<table::File> listed(const Device& d, const std::string& path) {
    table::FilesArgs args;
    args.path = path;
    auto got = d.ask<table::FilesReply>(args);
    return got ? got->files : std::vector<table::File>{};
}

std::optional<table::File> listed_file(const Device& d, const std::string& folder, const std::string& name) {
    for (auto& f : listed(d, folder)) {
        if (f.name == name) return f;
    }
    return std::nullopt;
}

// The view's file saved to a fresh local path, and read back; none when
// the save is refused.
std::optional<std::string> saved(const Device& d, Folder& folder, const std::string& path,
                                 std::optional<std::uint64_t> version = {}) {
    table::SaveArgs args;
    args.path = path;
    args.to = folder.fresh();
    args.version = version;
    auto got = d.ask<table::SaveReply>(args);
    if (!got) return std::nullopt;
    return read_text(*args.to);
}

std::vector<table::Version> history(const Device& d, const std::string& path) {
    table::HistoryArgs args;
    args.path = path;
    auto got = d.ask<table::HistoryReply>(args);
    return got ? got->versions : std::vector<table::Version>{};
}

// The path of the folder `d` keeps shared with the contact of that short
// id, under whichever heading it lists it; empty when there is none.
std::string shared_folder(const Device& d, const ShortId& who) {
    for (const auto& top : listed(d, "")) {
        if (!top.folder) continue;
        for (const auto& f : listed(d, top.name)) {
            if (f.folder && f.who == who) return top.name + "/" + f.name;
        }
    }
    return {};
}

TEST_F(JourneyFiles, WrittenOnOneDeviceKeptInHistoryAndSharedWithAContact) {
    const int lan = lab.lan();
    auto& desk = device("desk", lan);
    auto& laptop = device("laptop", lan);
    auto& bea = device("bea", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&desk, &laptop}, "Ada");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(bea, "Bea"), "");
    auto met = meet(desk, "Ada", bea, "Bea");
    ASSERT_TRUE(met) << met.error();
    const auto [bea_id, ada_id] = *met;
    Folder folder(lab.scratch() / "files");

    // Large enough to be stored as a blob and fetched between devices.
    const std::string first = noise_text(300'000, 1), second = noise_text(310'000, 2);
    table::WriteArgs write;
    write.from = folder.local(first);
    write.path = "notes.bin";
    auto written = desk.ask<table::PathReply>(write);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(eventually([&] { return listed_file(laptop, "", "notes.bin").has_value(); }));
    EXPECT_EQ(listed_file(laptop, "", "notes.bin")->size, first.size());
    EXPECT_TRUE(saved(laptop, folder, "notes.bin") == first) << "the laptop saved other bytes";

    // A second version: both devices keep the first in the history.
    write.from = folder.local(second);
    written = desk.ask<table::PathReply>(write);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(eventually([&] { return history(laptop, "notes.bin").size() == 2; }))
        << history(laptop, "notes.bin").size();
    EXPECT_TRUE(saved(laptop, folder, "notes.bin") == second) << "the laptop saved other bytes";
    for (const Device* d : {&desk, &laptop}) {
        const auto versions = history(*d, "notes.bin");
        ASSERT_EQ(versions.size(), 2u) << d->name();
        const auto old = std::ranges::find_if(versions, [](const table::Version& v) { return !v.current.value_or(false); });
        ASSERT_NE(old, versions.end()) << d->name();
        ASSERT_TRUE(old->version) << d->name();
        EXPECT_EQ(old->size, first.size()) << d->name();
        EXPECT_TRUE(saved(*d, folder, "notes.bin", old->version) == first) << d->name() << " saved other bytes";
    }

    // Shared with Bea: it lands in the folder she keeps with Ada.
    table::ShareArgs share;
    share.who = ref_of(bea_id);
    share.paths = std::vector<std::string>{"notes.bin"};
    auto shared = desk.ask<table::ShareReply>(share);
    ASSERT_TRUE(shared) << shared.error();
    std::string there;
    ASSERT_TRUE(eventually([&] {
        there = shared_folder(bea, ada_id);
        return !there.empty() && listed_file(bea, there, "notes.bin").has_value();
    })) << "Bea's device lists no shared notes.bin (" << there << ")";
    EXPECT_TRUE(saved(bea, folder, there + "/notes.bin") == second) << "Bea saved other bytes";
    // Ada's laptop shows the same shared folder with it.
    EXPECT_TRUE(eventually([&] {
        const std::string mine = shared_folder(laptop, bea_id);
        return !mine.empty() && listed_file(laptop, mine, "notes.bin").has_value();
    }));
}

}  // namespace
