// Two programs of their own on a running hub's application socket: the
// small test program copied to two paths, which the endpoint tells apart by
// their executables. The user answers their questions, lists the approvals
// and revokes one through the control socket, as the client does.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "velkarond/tests/apps_devices.hpp"
#include "velkarond/tests/program_child.hpp"

namespace {

namespace apps_programs {

using namespace apps_devices;
namespace fs = std::filesystem;
using contact_people::Person;

// Built beside this test program.
fs::path small_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "velkarond_app_program"; }

// One run of a copy of the small program, sending the messages in turn.
class ProgramRun {
  public:
    // The child runs from construction on, not from replies(): a test can wait for the program's
    // question while it runs. The counter gives each run in this process a name of its own.
    ProgramRun(const fs::path& program, const fs::path& socket, const std::vector<Record>& messages)
        : child_(arguments(socket, messages), program.parent_path(), program.parent_path(),
                 "run-" + std::to_string(++runs_), {}, program) {}

    // The replies once the program ended well within the deadline.
    std::vector<Record> replies() {
        // Waiting for the exit comes first, so that out() holds all that was printed. A run held
        // up by a question to the user must be answered before this call, or it waits here until
        // the deadline. A bad end is recorded but does not stop the parsing, so callers assert the
        // number of replies before they index them.
        EXPECT_EQ(child_.exit_status(APPS_DEADLINE), 0) << "the program ended badly: " << child_.err();
        std::vector<Record> out;
        std::istringstream in(child_.out());
        for (std::string line; std::getline(in, line);) {
            // One reply a line, two hex digits a byte: a line of 10 digits fills 5 bytes.
            Bytes bytes(line.size() / 2);
            const bool read = velkaron_encoding::text::unhex(line, bytes);
            auto r = Record::decode(bytes);
            if (!read || !r) {
                // A bad line is left out of the result, so the replies after it move up by one
                // place.
                ADD_FAILURE() << "a reply that is no record: " << line;
                continue;
            }
            out.push_back(std::move(*r));
        }
        return out;
    }

  private:
    static std::vector<std::string> arguments(const fs::path& socket, const std::vector<Record>& messages) {
        // The socket's path goes first, then one hex argument for each message, in the order they
        // are to be sent.
        std::vector<std::string> args{socket.string()};
        for (const auto& m : messages) args.push_back(velkaron_encoding::text::hex(m.encode()));
        return args;
    }

    static inline int runs_ = 0;
    program_child::Child child_;
};

class AppsPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        ada.start();
        // A fatal failure inside start() returns only from start(), so it has to be looked for
        // here before the copies are made.
        if (HasFatalFailure()) return;
        for (const auto* name : {"one", "two"}) {
            fs::create_directories(dir.path() / name);
            const auto copy = dir.path() / name / "notes";
            // A copy and not a symbolic link: the executable's path is resolved through links, and
            // two links to one file would be one program.
            fs::copy_file(small_program(), copy);
            // The tests compare these paths as strings with those the endpoint read from the
            // running executable. Without resolving links here, a temporary directory reached
            // through one would make them differ.
            programs.push_back(fs::canonical(copy));
        }
    }

    fs::path socket() const { return ada.device.paths().app_socket(); }
    Record hello() const { return apps_client::hello_request({app_document()}, "Jotter"); }
    std::vector<table::ApprovalShown> approvals() {
        auto r = control_people::ask<table::ApprovalsReply>(ada, table::ApprovalsArgs{});
        // A refusal is recorded and gives an empty list, so a caller's check of the size fails
        // too.
        EXPECT_TRUE(r) << r.error();
        return r ? r->approvals : std::vector<table::ApprovalShown>{};
    }

    Person ada{"Ada", "apps-programs"};
    TempDir dir;
    std::vector<fs::path> programs;
};

TEST_F(AppsPrograms, TwoCopiesAreTwoProgramsToApproveAndRevoke) {
    const Bytes doc = app_document();
    ProgramRun first(programs[0], socket(), {hello(), app_req(4).with(1, app_root(doc)).with(2, std::string("Trip"))});
    // The request for a new space gets its reply only after the user's answer, so the order is:
    // start the run, wait for the question, answer it, then collect the replies.
    const auto asked = question_on(ada.device);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->asks, "new-space");
    EXPECT_EQ(asked->program, programs[0].string());
    ASSERT_EQ(answer_on(ada.device, true), std::nullopt);
    const auto made = first.replies();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].text(5).value_or(""), programs[0].string()) << "hello tells the program's own path";
    ASSERT_EQ(app_status(made[1]), 0u) << app_message(made[1]);
    const Bytes theirs = app_bytes(made[1], 2);
    ASSERT_EQ(theirs.size(), 16u);

    // The second copy asks to see the notes and is given them read-only.
    ProgramRun second(programs[1], socket(), {hello(), app_req(3).with(3, app_root(doc))});
    // Asking for an existing space waits for the user in the same way. The space to pick from is
    // the one the first copy has just made.
    const auto pick = question_on(ada.device);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->asks, "space");
    EXPECT_EQ(pick->program, programs[1].string());
    ASSERT_TRUE(pick->spaces);
    ASSERT_EQ(pick->spaces->size(), 1u);
    EXPECT_EQ((*pick->spaces)[0].name, "Trip");
    ASSERT_EQ(answer_on(ada.device, true), std::nullopt);
    const auto approved = second.replies();
    ASSERT_EQ(approved.size(), 2u);
    ASSERT_EQ(app_status(approved[1]), 0u) << app_message(approved[1]);
    const auto shown = approved[1].record(2);
    ASSERT_TRUE(shown);
    // In this record a present field 2 would mean the program may change the space; in the rows of
    // the listing below, field 5 says so.
    EXPECT_FALSE((*shown)->contains(2)) << "seen, not changed";
    const Bytes mine = app_bytes(**shown, 3);
    EXPECT_NE(mine, theirs) << "each program has its own handle of the space";

    // A new process on a new connection, but at the same path: it gets the same handle as the run
    // before, so handles belong to the program and not to the connection.
    ProgramRun listing(programs[1], socket(), {hello(), app_req(5)});
    const auto spaces = listing.replies();
    ASSERT_EQ(spaces.size(), 2u);
    ASSERT_EQ(app_list(spaces[1], 2).size(), 1u);
    const Record& row = *app_list(spaces[1], 2)[0].as_record();
    EXPECT_EQ(app_bytes(row, 1), mine);
    EXPECT_FALSE(row.contains(5)) << "read-only";

    // Both approvals are listed; the second copy's goes by a prefix of its id.
    const auto listed = approvals();
    ASSERT_EQ(listed.size(), 2u);
    // Looks an approval up by its program's path, since nothing here fixes the order of the list.
    // The result points into `listed`, and the assertions below keep the end from being
    // dereferenced.
    const auto at = [&](const fs::path& program) {
        return std::ranges::find_if(listed, [&](const auto& a) { return a.program == program.string(); });
    };
    ASSERT_NE(at(programs[0]), listed.end());
    ASSERT_NE(at(programs[1]), listed.end());
    EXPECT_TRUE(at(programs[0])->change);
    EXPECT_FALSE(at(programs[1])->change);
    for (const auto& a : listed) {
        EXPECT_TRUE(a.this_device);
        EXPECT_EQ(a.covers, "Trip");
        EXPECT_FALSE(a.revoked);
    }
    // Twelve hex digits are the first 6 bytes of the id. They are sent in upper case to show that
    // the lookup ignores case: 3fa2 would go as 3FA2. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    std::string prefix = velkaron_encoding::text::hex(at(programs[1])->id).substr(0, 12);
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    table::ApprovalRevokeArgs revoke;
    revoke.id = control_people::named(prefix);
    auto revoked = control_people::ask<table::Done>(ada, revoke);
    ASSERT_TRUE(revoked) << revoked.error();
    // True for the second copy's approval and false for the first's: the prefix reached one
    // approval and left the other alone, though both cover the same space.
    for (const auto& a : approvals()) EXPECT_EQ(a.revoked, a.program == programs[1].string()) << a.program;

    // Both programs are run afresh, so what they list comes from the approvals as they stand after
    // the revocation and not from anything an earlier connection held.
    ProgramRun after(programs[1], socket(), {hello(), app_req(5)});
    const auto none = after.replies();
    ASSERT_EQ(none.size(), 2u);
    EXPECT_TRUE(app_list(none[1], 2).empty()) << "a revoked approval shows nothing";
    ProgramRun owner(programs[0], socket(), {hello(), app_req(5)});
    const auto still = owner.replies();
    ASSERT_EQ(still.size(), 2u);
    EXPECT_EQ(app_list(still[1], 2).size(), 1u) << "the other program keeps its space";
}

}  // namespace apps_programs

}  // namespace
