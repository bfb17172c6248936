// Writing a new file: the target and a leftover temporary file are never
// touched, links refused by the file system fall back to a rename that
// never replaces a file, a blob whose chunks are missing leaves nothing,
// and a reader that gives no bytes before the end fails instead of looping.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "blob/convergent.hpp"
#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "velkarond/contacts/attachments.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace contacts_write_new {

namespace contacts = velkarond::contacts;
namespace fops = velkaron_platform::file_ops;
using Bytes = std::vector<std::uint8_t>;

// Real file calls, with link failing as a file system without links does;
// `meanwhile` runs in the link call, as another writer would.
class NoLinks : public fops::FileOps {
  public:
    explicit NoLinks(int error) : error_(error) {}
    fops::Result<void> link(const fops::Path& from, const fops::Path& to) override {
        ++links;
        if (meanwhile) meanwhile(to);
        if (error_ == 0) return FileOps::link(from, to);
        return std::unexpected(std::error_code(error_, std::system_category()));
    }
    // After the link, the target looks missing once more when `blind` is set:
    // the file appeared between the look and the rename.
    fops::Result<fops::Metadata> stat(const fops::Path& path, bool follow) override {
        if (blind && links > 0 && path == blind_path) return std::unexpected(std::error_code(ENOENT, std::system_category()));
        return FileOps::stat(path, follow);
    }

    std::function<void(const fops::Path&)> meanwhile;
    bool blind = false;
    fops::Path blind_path;
    int links = 0;

  private:
    int error_;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) { return as_bytes(s); }

bool leaves_no_part(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return !fs::exists(part);
}

TEST(ContactsWriteNew, ANewFileIsWrittenAndNothingElseIsTouched) {
    TempDir dir;
    const auto target = dir / "a.txt";
    ASSERT_TRUE(contacts::write_new(target, bytes_of("hello")));
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_TRUE(leaves_no_part(target));

    auto again = contacts::write_new(target, bytes_of("other"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), target.string() + " is there already");
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_TRUE(leaves_no_part(target));

    // A leftover of an earlier run stops the write and stays.
    const auto second = dir / "b.txt";
    write_file(dir / "b.txt.part", "leftover");
    auto stopped = contacts::write_new(second, bytes_of("new"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cannot save it at " + second.string() + ": File exists");
    EXPECT_EQ(read_file(dir / "b.txt.part"), "leftover");
    EXPECT_FALSE(fs::exists(second));

    // An empty source gives an empty file.
    ASSERT_TRUE(contacts::write_new(dir / "empty", bytes_of("")));
    EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(ContactsWriteNew, RefusedLinksFallBackToARenameThatNeverReplaces) {
    struct Case {
        const char* what;
        int error;
        bool appears;  // another file takes the name during the link
        bool blind;    // and the second look misses it
        std::string expected;  // empty: written
    };
    const Case cases[] = {
        {"links not permitted", EPERM, false, false, ""},
        {"links not supported", EOPNOTSUPP, false, false, ""},
        {"the target appears and is seen", EPERM, true, false, " is there already"},
        {"the target appears after the look", EPERM, true, true, " is there already"},
        {"another failure", EIO, false, false, "cannot save it at "},
        {"the target appears and links work", 0, true, false, " is there already"},
    };
    for (const Case& k : cases) {
        TempDir dir;
        const auto target = dir / "photo.jpg";
        NoLinks ops(k.error);
        if (k.appears) ops.meanwhile = [](const fs::path& to) { write_file(to, "theirs"); };
        ops.blind = k.blind;
        ops.blind_path = target;
        auto wrote = contacts::write_new(target, bytes_of("mine"), ops);
        EXPECT_EQ(ops.links, 1) << k.what;
        EXPECT_TRUE(leaves_no_part(target)) << k.what;
        if (k.expected.empty()) {
            EXPECT_TRUE(wrote) << k.what << ": " << wrote.error().message();
            EXPECT_EQ(read_file(target), "mine") << k.what;
            continue;
        }
        ASSERT_FALSE(wrote) << k.what;
        if (k.expected.front() == ' ') {
            EXPECT_EQ(wrote.error().message(), target.string() + k.expected) << k.what;
            EXPECT_EQ(read_file(target), "theirs") << k.what;
        } else {
            EXPECT_EQ(wrote.error().message(), k.expected + target.string() + ": Input/output error") << k.what;
            EXPECT_FALSE(fs::exists(target)) << k.what;
        }
    }
}

class ContactsBlobOut : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = velkaron_blob::store::FsStore::open(dir / "store", velkaron_blob::store::FlushMode::Eager);
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        auto empty = velkaron_blob::store::FsStore::open(dir / "empty", velkaron_blob::store::FlushMode::Eager);
        ASSERT_TRUE(empty);
        nothing = std::move(*empty);
        data.resize(3 * contacts::READ_RANGE + 12345);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        const Bytes epoch(32, 7);
        auto secret = velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(
            std::span<const std::uint8_t, 32>(epoch.data(), 32));
        auto ref = velkaron_blob::writer::encode_bytes(data, secret, *store);
        ASSERT_TRUE(ref);
        blob = *ref;
    }

    TempDir dir;
    std::unique_ptr<velkaron_blob::store::FsStore> store, nothing;
    Bytes data;
    velkaron_blob::reference::BlobRef blob;
    velkaron_blob::reader::NoFetch none;
};

TEST_F(ContactsBlobOut, ABlobIsCopiedOutWhole) {
    velkaron_blob::reader::BlobReader reader(*store, none, blob);
    const auto target = dir / "out.bin";
    ASSERT_TRUE(contacts::write_new(target, std::ref(reader)));
    const auto got = read_file(target);
    EXPECT_EQ(Bytes(got.begin(), got.end()), data);
}

TEST_F(ContactsBlobOut, ABlobNobodyHasLeavesNoFile) {
    velkaron_blob::reader::BlobReader reader(*nothing, none, blob);
    const auto target = dir / "out.bin";
    auto wrote = contacts::write_new(target, std::ref(reader));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().message(), "part of it could not be fetched; try again when they are online");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(leaves_no_part(target));
}

TEST_F(ContactsBlobOut, AReaderThatGivesNothingBeforeTheEndFails) {
    const auto target = dir / "ranges.bin";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int reads = 0;
    const contacts::RangeRead short_reader = [&](std::uint64_t offset, std::uint64_t length)
        -> std::expected<std::vector<std::uint8_t>, std::string> {
        // A copy that kept asking would end here, after too many reads.
        if (++reads > 100) return std::unexpected(std::string("asked too often"));
        if (offset >= 10) return std::vector<std::uint8_t>{};
        return std::vector<std::uint8_t>(std::min<std::uint64_t>(length, 10 - offset), 1);
    };
    auto copied = contacts::copy_ranges(short_reader, 100, fd);
    ::close(fd);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "part of it could not be fetched; try again when they are online");
    EXPECT_EQ(reads, 2);
}

}  // namespace contacts_write_new

}  // namespace
