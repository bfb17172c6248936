// Files stored as attachments of a held space: in the order given, named by
// their last path component with their media type, equal files giving equal
// blobs; folders, missing files and spaces not held are refused.

#include <gtest/gtest.h>

#include "blob/reference.hpp"
#include "velkarond/contacts/attachments.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace contacts_attachments {

namespace contacts = velkarond::contacts;
using Attachments = std::expected<std::vector<velkaron_space::relationship::Attachment>, velkarond::Error>;

// The store, the hub and the account space come from StoreHub. The files to attach lie in a
// temporary folder of their own.
class ContactsAttachments : public StoreHub {
  protected:
    // Blocks the test's thread until the coroutine is done, so the result can be checked at once.
    Attachments encode(const Key32& space, std::vector<fs::path> paths) {
        return runtime.handle().block_on(contacts::encode_attachments(hub, space, std::move(paths)));
    }
    TempDir files;
};

// The three files cover an extension in capitals, no extension at all, and a second name for the
// same bytes. "Holiday.JPG" still gives image/jpeg, and "notes" falls back to
// application/octet-stream.
TEST_F(ContactsAttachments, FilesBecomeAttachmentsInTheOrderGiven) {
    write_file(files / "Holiday.JPG", std::string(100'000, 'j'));
    write_file(files / "notes", "plain words");
    write_file(files / "copy.jpg", std::string(100'000, 'j'));
    auto made = encode(account_id, {files / "Holiday.JPG", files / "notes", files / "copy.jpg"});
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->size(), 3u);
    EXPECT_EQ((*made)[0].name, "Holiday.JPG");
    EXPECT_EQ((*made)[0].kind, "image/jpeg");
    EXPECT_EQ((*made)[1].name, "notes");
    EXPECT_EQ((*made)[1].kind, "application/octet-stream");
    // An attachment holds its content as a record, which has to be read as a blob reference before
    // size and id can be compared.
    const auto first = velkaron_blob::reference::BlobRef::from_record((*made)[0].content);
    const auto third = velkaron_blob::reference::BlobRef::from_record((*made)[2].content);
    ASSERT_TRUE(first && third);
    EXPECT_EQ(first->size, 100'000u);
    EXPECT_EQ(first->id, third->id);  // one epoch, one blob for equal files

    // The blob reads back from the hub's store.
    velkaron_blob::reader::NoFetch none;
    // The reader is given NoFetch as its source, so the bytes it writes out have to be in the
    // hub's own store already.
    velkaron_blob::reader::BlobReader reader(*hub->net->objects, none, *first);
    // std::ref passes this very reader on instead of a copy.
    ASSERT_TRUE(contacts::write_new(files / "out.jpg", std::ref(reader)));
    EXPECT_EQ(read_file(files / "out.jpg"), std::string(100'000, 'j'));

    // An empty list is a success with no attachments, not a refusal.
    auto none_given = encode(account_id, {});
    ASSERT_TRUE(none_given);
    EXPECT_TRUE(none_given->empty());
}

TEST_F(ContactsAttachments, WhatIsNoFileOrNoHeldSpaceIsRefused) {
    write_file(files / "a.txt", "a");
    fs::create_directories(files / "folder");
    // The link points to a folder that exists, and the refusal names the link's path, not the
    // folder's.
    fs::create_symlink(files / "folder", files / "link");
    Key32 unknown{};
    unknown.fill(0x77);
    struct Case {
        const char* what;
        Key32 space;
        std::vector<fs::path> paths;
        std::string refusal;
    };
    // The first case puts a good file before the folder: one bad path refuses the whole call, and
    // no shorter list comes back.
    const Case cases[] = {
        {"a folder", account_id, {files / "a.txt", files / "folder"}, (files / "folder").string() + " is not a file"},
        {"a link to a folder", account_id, {files / "link"}, (files / "link").string() + " is not a file"},
        {"a missing file", account_id, {files / "gone.txt"},
         "cannot read " + (files / "gone.txt").string() + ": No such file or directory"},
        {"a space not held", unknown, {files / "a.txt"}, "that space is not open yet"},
    };
    for (const Case& k : cases) {
        // The paths are copied out of the constant case and then moved into the coroutine, so `k`
        // stays whole for the messages below.
        auto made = encode(k.space, k.paths);
        ASSERT_FALSE(made) << k.what;
        EXPECT_EQ(made.error().message(), k.refusal) << k.what;
    }
}

}  // namespace contacts_attachments

}  // namespace
