// Installing the program as the user's service, against the fake service
// manager: what is copied, written, started and said.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/build_info.hpp"
#include "update/config.hpp"
#include "update/deploy.hpp"
#include "update/tests/deploy_fixture.hpp"

namespace velkaron_update::ops {
namespace {

namespace fs = std::filesystem;
using testing::Deployment;
using testing::FakeServiceManager;
using testing::read_file;
using testing::Said;
using testing::ScopedEnv;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A PATH that holds the program folder (or not) and a fusermount3 (or not),
// and nothing of the machine's own: where fuse3 is installed, /usr/bin holds
// a fusermount3 too. The scripts the tests run name their shell in full.
std::string path_with(const Deployment& d, bool bin, bool fuse) {
    const fs::path tools = d / (fuse ? "tools-fuse" : "tools");
    fs::create_directories(tools);
    if (fuse) testing::write_program(tools / "fusermount3", "#!/bin/sh\n");
    return (bin ? d.ctx.paths.bin_dir.string() + ":" : "") + tools.string();
}

struct Installing : ::testing::Test {
    Deployment d;
    fs::path source = d / "download" / "velkaron";
    ScopedEnv env{{"PATH", path_with(d, true, true)}};
    void SetUp() override { testing::write_program(source, testing::program_text("0.1.31")); }
    error::Result<void> run(Said& said, bool force = false) {
        return testing::capture(said, [&] { return install(d.ctx, source, force); });
    }
};

TEST_F(Installing, TwiceInARowTheSecondWritesAndRestartsNothingButStillWaits) {
    Said first;
    auto done = run(first);
    ASSERT_TRUE(done) << done.error().message();
    const fs::path bin = d.ctx.paths.bin(), settings = d.ctx.paths.config_file(), unit = d.ctx.paths.unit_file();
    EXPECT_EQ(first.out, "Installed " + bin.string() + "\nWrote " + settings.string() + "\nWrote " + unit.string() +
                             "\nService velkaron.service enabled and running (logs: journalctl --user -u velkaron)\n");
    EXPECT_EQ(read_file(bin), read_file(source));
    EXPECT_EQ(mode_of(bin), 0755u);
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_EQ(read_file(settings), std::string(config::template_text()));
    EXPECT_EQ(mode_of(unit), 0644u);
    EXPECT_EQ(read_file(unit), unit_file_contents(d.ctx));
    EXPECT_TRUE(fs::is_directory(d.ctx.paths.data_dir));
    EXPECT_TRUE(d.services->enabled());
    EXPECT_EQ(d.services->active_state(), "active");
    EXPECT_EQ(d.services->starts(), 1u);

    // The user's own settings stay as they are.
    testing::write_file(settings, "[update]\nauto_check = false\n");
    Said second;
    done = run(second);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(second.out, "Binary already installed: " + bin.string() +
                              "\nService velkaron.service enabled and running (logs: journalctl --user -u velkaron)\n");
    EXPECT_EQ(read_file(settings), "[update]\nauto_check = false\n");
    EXPECT_FALSE(fs::exists(d.ctx.paths.previous_bin()));
    EXPECT_EQ(d.services->count("daemon-reload"), 2u);
    EXPECT_EQ(d.services->count("enable"), 2u);
    EXPECT_EQ(d.services->count("restart"), 0u);
    EXPECT_EQ(d.services->starts(), 1u);
    EXPECT_EQ(d.services->count("show") >= 2, true);

    // Run from the installed program itself.
    source = bin;
    Said third;
    ASSERT_TRUE(run(third));
    EXPECT_TRUE(third.out.starts_with("Binary already in place: " + bin.string() + "\n")) << third.out;
}

TEST_F(Installing, AChangedUnitIsRewrittenButAnUnchangedProgramNotRestarted) {
    Said said;
    ASSERT_TRUE(run(said));
    testing::write_file(d.ctx.paths.unit_file(), "[Unit]\n");
    ::chmod(d.ctx.paths.unit_file().c_str(), 0600);
    ASSERT_TRUE(run(said));
    EXPECT_TRUE(has(said.out, "Wrote " + d.ctx.paths.unit_file().string() + "\n")) << said.out;
    EXPECT_EQ(read_file(d.ctx.paths.unit_file()), unit_file_contents(d.ctx));
    EXPECT_EQ(mode_of(d.ctx.paths.unit_file()), 0644u);
    EXPECT_EQ(d.services->count("restart"), 0u);
}

TEST_F(Installing, OverAnotherProgramAsksAndOnlyYesOrForceReplacesIt) {
    const fs::path bin = d.ctx.paths.bin();
    const std::string other = testing::program_text("0.1.30");
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        bool force;
        std::string error;  // empty: replaced
    };
    const Case cases[] = {
        {"no terminal", std::nullopt, false,
         "velkaron 0.1.30 is already installed at " + bin.string() + "; rerun with --force to replace it"},
        {"no", "n", false, "not replacing the installed binary"},
        {"not quite yes", "yess", false, "not replacing the installed binary"},
        {"yes", " yes\t", false, ""},
        {"Y", "Y", false, ""},
        {"forced", std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_program(bin, other);
        fs::remove(d.ctx.paths.previous_bin());
        fs::remove(d.ctx.paths.unit_file());
        auto* prompt = new testing::AnswerPrompt({c.answer});
        d.ctx.prompt.reset(prompt);
        d.prompt = prompt;
        Said said;
        auto done = run(said, c.force);
        if (c.force) {
            EXPECT_TRUE(prompt->questions.empty());
        } else {
            ASSERT_EQ(prompt->questions.size(), 1u);
            EXPECT_EQ(prompt->questions[0], "Replace installed velkaron 0.1.30 at " + bin.string() + " with " +
                                                std::string(build_info::version()) + "? [y/N] ");
        }
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error().message();
            EXPECT_EQ(read_file(bin), read_file(source));
            EXPECT_EQ(read_file(d.ctx.paths.previous_bin()), other);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.error);
            EXPECT_EQ(read_file(bin), other);
            EXPECT_FALSE(fs::exists(d.ctx.paths.previous_bin()));
            EXPECT_FALSE(fs::exists(d.ctx.paths.unit_file()));
            EXPECT_EQ(fs::directory_iterator(d.ctx.paths.bin_dir)->path(), bin);
        }
    }
}

TEST_F(Installing, AnUnreadableInstalledProgramCountsAsDifferent) {
    // A folder in its place cannot be read as a file, nor run.
    fs::create_directories(d.ctx.paths.bin());
    Said said;
    auto done = run(said);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "velkaron unknown version is already installed at " +
                                          d.ctx.paths.bin().string() + "; rerun with --force to replace it");
    EXPECT_EQ(d.prompt->questions.size(), 1u);
}

TEST_F(Installing, WithoutAUserManagerItWarnsAndSucceeds) {
    for (auto kind : {FakeServiceManager::Manager::NoBus, FakeServiceManager::Manager::Missing}) {
        Deployment here(kind);
        testing::write_program(source, testing::program_text("0.1.31"));
        Said said;
        auto done = testing::capture(said, [&] { return install(here.ctx, source, false); });
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE(has(said.err, "warning: `systemctl --user` is not available here (no user session bus?).\n"
                                  "The unit was written to " + here.ctx.paths.unit_file().string() +
                                  "; once a user session exists run\n  systemctl --user daemon-reload && "
                                  "systemctl --user enable --now velkaron.service\nor run `velkaron daemon` yourself.\n"))
            << said.err;
        EXPECT_EQ(read_file(here.ctx.paths.unit_file()), unit_file_contents(here.ctx));
        EXPECT_EQ(here.services->starts(), 0u);
    }
}

TEST_F(Installing, NotesAFolderOffThePathAndMissingMountTools) {
    const std::string fuse_warning =
        "warning: fusermount3 not found; install your distribution's fuse3 package to mount spaces (e.g. `sudo apt "
        "install fuse3`)\n";
    const std::string note = "note: " + d.ctx.paths.bin_dir.string() +
                             " is not on your PATH. Add this to your shell profile:\n  export PATH=\"" +
                             d.ctx.paths.bin_dir.string() + ":$PATH\"\n";
    const std::string dev_fuse = fs::exists("/dev/fuse") ? "" :
        "warning: /dev/fuse does not exist; mounting will not work until the fuse kernel module is available (try: "
        "sudo modprobe fuse)\n";
    for (const bool bin : {true, false}) {
        for (const bool fuse : {true, false}) {
            SCOPED_TRACE(std::to_string(bin) + std::to_string(fuse));
            ScopedEnv path{{"PATH", path_with(d, bin, fuse)}};
            Said said;
            ASSERT_TRUE(run(said));
            EXPECT_EQ(said.err, dev_fuse + (fuse ? "" : fuse_warning) + (bin ? "" : note));
        }
    }
}

TEST_F(Installing, AServiceThatDoesNotStayUpFailsWithItsLastJournalLine) {
    testing::write_program(source, testing::program_text("0.1.31", "exit:0:1"));
    d.services->script("journalctl", testing::output("velkaron: cannot listen on 127.0.0.1:7272\n", "", true));
    Said said;
    auto done = run(said);
    ASSERT_FALSE(done);
    const std::string& text = done.error().message();
    EXPECT_TRUE(text.starts_with("installed, but the service does not stay running (state: ")) << text;
    EXPECT_TRUE(text.ends_with(").\n  velkaron: cannot listen on 127.0.0.1:7272\nOnce that is fixed: systemctl --user "
                               "restart velkaron.service (logs: journalctl --user -u velkaron)"))
        << text;
    EXPECT_EQ(read_file(d.ctx.paths.bin()), read_file(source));
}

}  // namespace
}  // namespace velkaron_update::ops
