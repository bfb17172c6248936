// Sharing with a real contact: Ann shares a small file with a text, which
// posts one message whose attachment is a blob though under 1024 bytes; Cy
// lists Ann's folder under its category, and Cy's fetch pass fetches the
// attachment from Ann.

#include <filesystem>
#include <fstream>

#include "space/files.hpp"
#include "space/relationship.hpp"
#include "velkarond/fetch/pass.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/tests/contact_people.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace files_share_contact {

namespace account = velkaron_space::account;
using velkarond::daemon::Key32;
namespace onefolder = velkarond::onefolder;
namespace rel = velkaron_space::relationship;
using namespace std::chrono_literals;

TEST(FilesShareContact, AnAttachmentSharedWithAContactIsListedAndFetchedThere) {
    contact_people::Person ann("Ann", "share-ann");
    contact_people::Person cy("Cy", "share-cy");
    ann.start();
    cy.start();
    ASSERT_FALSE(HasFatalFailure());
    // Both helpers return a text when something went wrong and nullopt on success, so a failure
    // prints its reason.
    ASSERT_EQ(contact_people::befriend(ann, cy), std::nullopt);
    // Dial once more after the exchange: its session may stay the invitation's.
    ASSERT_EQ(contact_people::in_touch(ann, cy), std::nullopt);
    const auto records = ann.contacts();
    // The iterator points into records, which must live until the display name is used for the
    // share below.
    const auto record = std::ranges::find(records, cy.id, &account::ContactRecord::identity);
    ASSERT_NE(record, records.end());
    const Key32 relationship = record->relationship;
    ASSERT_TRUE(own_devices::until([&] {
        const auto here = ann.heads(relationship);
        // Two empty sets of heads would compare equal, so Ann's must also be non-empty before the
        // spaces count as the same.
        return !here.empty() && here == cy.heads(relationship);
    })) << "one relationship space on both sides before writing in it";

    TempDir scratch;
    const std::vector<std::uint8_t> bytes(100, 42);
    const auto local = scratch.path() / "note.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the hub reads it.
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 100);
    auto& run = ann.hub()->runtime;
    auto wrote = run.block_on(onefolder::write(ann.hub(), local.string(), "note.txt"));
    ASSERT_TRUE(wrote) << wrote.error().message();
    // The contact is given by the name Ann sees, and the file by its path in her own folder, where
    // the write above put it.
    auto shared = run.block_on(
        onefolder::share(ann.hub(), record->display_name, std::nullopt, {"note.txt"}, std::string("for you")));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_TRUE(shared->message);

    std::optional<velkaron_space::files::BlobRef> blob;
    {
        auto core = ann.hub()->core();
        const auto messages = rel::messages(*velkarond::core::open_in(core->holders, relationship));
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_EQ(messages[0].attachments.size(), 1u);
        // Taken from Ann's own message: the root in this record is what Cy's store is later
        // searched for.
        blob = velkaron_space::files::BlobRef::from_record(messages[0].attachments[0].content);
    }
    ASSERT_TRUE(blob) << "a blob even under 1024 bytes";
    EXPECT_EQ(blob->size, 100u);

    // Cy's view of Ann's folder, under the category Ann is filed in there.
    std::string folder;
    ASSERT_TRUE(own_devices::until(
        [&] {
            for (const auto& s : onefolder::relationships(*cy.hub())) {
                if (s.space != relationship) continue;
                const auto listed = onefolder::list(*cy.hub(), s.path());
                // A relationship that cannot be listed yet is tried again on the next poll and
                // does not fail the test.
                if (!listed) return false;
                // Kept for the save at the end, which needs the path as Cy sees it.
                folder = s.path();
                return std::ranges::any_of(listed->files, [](const auto& f) { return f.name == "note.txt"; });
            }
            return false;
        },
        30s))
        << "Cy lists what Ann shared";
    // The part before the first slash: a path shaped like People/someone gives People.
    const auto category = folder.substr(0, folder.find('/'));
    EXPECT_FALSE(category.empty());
    const auto shown = onefolder::list(*cy.hub(), category);
    ASSERT_TRUE(shown) << shown.error().message();
    // Listing the category shows contacts and not their files; who marks such an entry.
    EXPECT_TRUE(std::ranges::any_of(shown->files, [&](const auto& f) { return f.who.has_value(); }));
    {
        auto core = cy.hub()->core();
        ASSERT_EQ(rel::messages(*velkarond::core::open_in(core->holders, relationship)).size(), 1u);
    }

    // The message has reached Cy but its bytes have not, so finding them later is the work of the
    // pass.
    EXPECT_FALSE(*cy.hub()->net->objects->has(blob->root)) << "not fetched before the pass";
    velkarond::fetch::Completed completed;
    // The pass is run again on each poll and its result ignored, as an early one may find Ann not
    // ready; what counts is that the root is in Cy's store. completed is carried from one pass to
    // the next.
    ASSERT_TRUE(own_devices::until(
        [&] {
            (void)cy.hub()->runtime.block_on(velkarond::fetch::pass(cy.hub(), completed));
            return cy.hub()->net->objects->has(blob->root).value_or(false);
        },
        30s))
        << "Cy's fetch pass fetched the attachment from Ann";
    const auto saved = scratch.path() / "saved.txt";
    // Saved through Cy's view of the shared folder, so the path, the record and the fetched blob
    // are checked together.
    auto got = cy.hub()->runtime.block_on(onefolder::save(cy.hub(), folder + "/note.txt", saved.string(), std::nullopt));
    ASSERT_TRUE(got) << got.error().message();
    std::ifstream in(saved, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);
}

}  // namespace files_share_contact

}  // namespace
