// The store format marker as the `--store` report and the clearing read
// it, and what the report counts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "velkarond/control/clear_found.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace table = velkaron_interface::table;
namespace format = velkarond::format;
using Kind = format::MarkerState::Kind;

// Builds small data directories and checks that the different readings of a store marker agree:
// the state from format::of, the permission from removable_unasked, the encoded report and the
// counts from clear::found. Each test writes its files into temporary directories of its own, so
// no state passes between them. Reports go through decoded, which reads the bytes as a client
// would and throws if they do not read, so that a bad report fails the test and never yields an
// empty reply.
table::StoreReply decoded(const std::vector<std::uint8_t>& bytes) {
    auto reply = velkaron_interface::typed::read_reply_into<table::StoreReply>("--store", bytes);
    if (!reply) throw std::runtime_error("the report does not read");
    return std::move(*reply);
}

// Every marker text, in a directory that holds a store (a non-empty
// identity.log), and the same marker in one that holds nothing.
TEST(ControlMarkerTexts, StateWordsAndRemoval) {
    // The marker is trimmed and read as an unsigned 64-bit number, then compared with 2. So "02"
    // is current, "1" is earlier and 18446744073709551615, the largest that fits, is later. One
    // more overflows and is unrecognised, like a word, while bytes that are not UTF-8 cannot be
    // read at all.
    struct Case {
        const char* what;
        std::string content;
        Kind kind;
        const char* store;
        const char* written_by;  // "" for absent
    } cases[] = {
        {"two", "2", Kind::Current, "current", ""},
        {"spaced", " 2\n", Kind::Current, "current", ""},
        {"plus", "+2", Kind::Current, "current", ""},
        {"leading zero", "02", Kind::Current, "current", ""},
        {"one", "1", Kind::OtherVersion, "other", "earlier"},
        {"zero", "0", Kind::OtherVersion, "other", "earlier"},
        {"three", "3", Kind::OtherVersion, "other", "later"},
        {"largest", "18446744073709551615", Kind::OtherVersion, "other", "later"},
        {"empty", "", Kind::Unrecognised, "other", "another"},
        {"white space", " \t\n\u00a0", Kind::Unrecognised, "other", "another"},
        {"decimal point", "2.0", Kind::Unrecognised, "other", "another"},
        {"negative", "-1", Kind::Unrecognised, "other", "another"},
        {"word", "two", Kind::Unrecognised, "other", "another"},
        {"lone plus", "+", Kind::Unrecognised, "other", "another"},
        {"overflow", "18446744073709551616", Kind::Unrecognised, "other", "another"},
        {"not UTF-8", "2\xff", Kind::CannotRead, "unreadable", ""},
    };
    for (const auto& c : cases) {
        for (const bool store : {true, false}) {
            TempDir dir;
            write_file(dir / "format", c.content);
            if (store) write_file(dir / "identity.log", "x");
            const auto state = format::of(dir.path());
            EXPECT_EQ(state.kind, c.kind) << c.what;
            EXPECT_EQ(format::holds_something(dir.path()), store) << c.what;
            // Only these two kinds carry a refusal and may be cleared unasked. A current marker
            // and an unreadable one never may, whatever else the directory holds.
            const bool other = c.kind == Kind::OtherVersion || c.kind == Kind::Unrecognised;
            // Both conditions are needed: "1" beside a non-empty identity.log gives true, "1"
            // alone gives false, and "2" gives false either way.
            EXPECT_EQ(format::removable_unasked(dir.path()), other && store) << c.what << " " << store;
            const auto reply = decoded(format::report(dir.path()));
            EXPECT_EQ(reply.store, c.store) << c.what;
            EXPECT_EQ(reply.written_by.value_or(""), c.written_by) << c.what;
            EXPECT_EQ(reply.refusal.has_value(), other) << c.what;
            if (c.kind == Kind::OtherVersion) {
                // stoull is usable here because every row of this kind is plain digits within
                // range; for "3" the state must carry 3.
                EXPECT_EQ(state.other, std::stoull(c.content)) << c.what;
            }
            if (other) {
                const std::string which = std::string(c.written_by) == "another" ? "another version"
                                          : std::string(c.written_by) == "earlier" ? "an earlier version"
                                                                                    : "a later version";
                // The expected text is built by the same function the report uses, so this checks
                // which phrase was chosen and not the wording.
                EXPECT_EQ(*reply.refusal, format::refusal(dir.path(), which)) << c.what;
            }
        }
    }
}

// What is not a regular file is never opened: a folder, a pipe (which would
// block a reader) and a link to a good marker all read as unreadable.
TEST(ControlMarkerTexts, OnlyARegularFileIsRead) {
    TempDir folder, pipe, link;
    fs::create_directory(folder / "format");
    ASSERT_EQ(::mkfifo((pipe / "format").c_str(), 0600), 0);
    // The link's target is a good marker, so a reader that followed it would report "current" and
    // fail the test.
    write_file(link / "good", "2\n");
    fs::create_symlink(link / "good", link / "format");
    for (const TempDir* dir : {&folder, &pipe, &link}) {
        // With a store present, the false from removable_unasked can only come from the unreadable
        // marker and not from an empty directory.
        write_file(*dir / "identity.log", "x");
        EXPECT_EQ(format::of(dir->path()).kind, Kind::CannotRead) << dir->path();
        EXPECT_FALSE(format::removable_unasked(dir->path()));
        EXPECT_EQ(decoded(format::report(dir->path())).store, "unreadable");
    }
}

TEST(ControlMarkerTexts, WithoutAMarker) {
    TempDir empty;
    // Bare folders and a zero-length identity.log do not count as holding something, so the state
    // is Empty and not an old store.
    fs::create_directories(empty / "blobs" / "objects" / "ab");
    fs::create_directory(empty / "spaces");
    write_file(empty / "identity.log", "");
    EXPECT_EQ(format::of(empty.path()).kind, Kind::Empty);
    EXPECT_FALSE(format::removable_unasked(empty.path()));

    TempDir object;
    fs::create_directories(object / "blobs" / "objects" / "ab");
    write_file(object / "blobs" / "objects" / "ab" / "cd", "x");
    // One object file without a marker is enough to be taken as version 1, which the report words
    // as "earlier". A missing marker therefore means empty only when nothing is held.
    EXPECT_EQ(format::of(object.path()), (format::MarkerState{Kind::OtherVersion, 1}));
    EXPECT_TRUE(format::removable_unasked(object.path()));
    EXPECT_EQ(decoded(format::report(object.path())).written_by, "earlier");

    // A link under objects counts as a file and is not followed.
    TempDir linked;
    fs::create_directories(linked / "blobs" / "objects");
    // The target does not exist, so the entry can be counted only as the link itself.
    fs::create_directory_symlink(linked / "elsewhere", linked / "blobs" / "objects" / "to");
    EXPECT_TRUE(format::holds_a_file(linked / "blobs" / "objects"));

    // A data directory that is missing, or a file: nothing is there.
    TempDir file;
    write_file(file / "plain", "x");
    for (const fs::path& at : {file / "missing", file / "plain"}) {
        EXPECT_EQ(format::of(at).kind, Kind::Empty) << at;
        // check accepts both paths, so a data directory that has not been made yet is no error.
        EXPECT_TRUE(format::check(at)) << at;
        EXPECT_EQ(decoded(format::report(at)).store, "empty");
    }
}

TEST(ControlMarkerFound, CountsWhatTheDirectoryHolds) {
    TempDir dir;
    // A device key alone counts as an identity but does not set other.
    write_file(dir / "device.key", "k");
    auto held = velkarond::clear::found(dir.path());
    EXPECT_TRUE(held.identity);
    EXPECT_FALSE(held.other);

    fs::create_directories(dir / "blobs" / "objects" / "aa");
    write_file(dir / "blobs" / "objects" / "aa" / "one", "12345");
    // Objects are counted at any depth: 5 bytes in a subfolder and 3 directly under objects make 2
    // files and 8 bytes.
    write_file(dir / "blobs" / "objects" / "two", "123");
    fs::create_directories(dir / "staging");
    write_file(dir / "staging" / "s", "1234567");
    // Following this link would count the 8 bytes of blobs a second time under staging.
    fs::create_directory_symlink(dir / "blobs", dir / "staging" / "link");
    fs::create_directories(dir / "local" / "x");
    write_file(dir / "local" / "x" / "f", "12");
    fs::create_directories(dir / "local-shared");
    write_file(dir / "local-shared" / "g", "1");
    fs::create_directories(dir / "spaces" / "s1");
    fs::create_directories(dir / "spaces" / "s2");
    held = velkarond::clear::found(dir.path());
    EXPECT_EQ(held.objects, 2u);
    EXPECT_EQ(held.bytes, 8u);
    EXPECT_EQ(held.unsaved, 2u) << "the link counts as one file";
    // A link's size is the length of its target path. That varies with the temporary directory, so
    // it is computed: 7 bytes for the file plus that length.
    EXPECT_EQ(held.unsaved_bytes, 7u + fs::read_symlink(dir / "staging" / "link").string().size());
    EXPECT_EQ(held.local, 2u);
    // local and local-shared are added into one figure, 2 bytes and 1 byte.
    EXPECT_EQ(held.local_bytes, 3u);
    // Spaces are counted by folder, so two empty ones still make 2.
    EXPECT_EQ(held.spaces, 2u);
    EXPECT_TRUE(held.other);

    TempDir marker;
    write_file(marker / "format", "2\n");
    // The marker file by itself already sets other, without any identity.
    EXPECT_TRUE(velkarond::clear::found(marker.path()).other);
    EXPECT_FALSE(velkarond::clear::found(marker.path()).identity);
    const auto report = decoded(format::report(marker.path()));
    EXPECT_EQ(report.store, "current");
    EXPECT_TRUE(report.holds.other);
}

}  // namespace
