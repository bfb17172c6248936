// Removing the service and the program, and the user's data only when asked.

#include <gtest/gtest.h>

#include "update/deploy.hpp"
#include "update/tests/deploy_fixture.hpp"

namespace velkaron_update::ops {
namespace {

namespace fs = std::filesystem;
using testing::Deployment;
using testing::Said;

// An installation as install leaves it, with a running service.
void installed(Deployment& d) {
    testing::write_program(d.ctx.paths.bin(), testing::program_text("0.1.31"));
    // A previous program is there as after an update, so that its removal is checked too.
    testing::write_program(d.ctx.paths.previous_bin(), testing::program_text("0.1.30"));
    fs::create_directories(d.ctx.paths.unit_dir);
    testing::write_file(d.ctx.paths.unit_file(), unit_file_contents(d.ctx));
    // The folder inside makes the data folder non-empty, so a purge has to delete it with its
    // contents.
    fs::create_directories(d.ctx.paths.data_dir / "spaces");
    fs::create_directories(d.ctx.paths.config_dir);
    testing::write_file(d.ctx.paths.config_file(), "");
    // ASSERT_TRUE leaves just this helper, which is why the helper returns void.
    ASSERT_TRUE(d.ctx.systemctl_ok({"enable", "velkaron.service"}));
    ASSERT_TRUE(d.ctx.systemctl_ok({"start", "velkaron.service"}));
}

// A plain uninstall takes "yes" in any case with blanks around it, so " YES\n" passes, and it
// still keeps the data. A purge needs the word "delete" in small letters: "  delete \t" passes,
// while "Delete" and "y" do not.
TEST(Uninstalling, RemovesOnlyWhatTheAnswerAllows) {
    struct Case {
        const char* name;
        DataChoice choice;
        // No value means that there is no terminal to ask on, which is different from an answer
        // that says no.
        std::optional<std::string> answer;
        std::string error;  // empty: removed
        bool data_gone;
    };
    const Case cases[] = {
        {"ask, no terminal", DataChoice::Ask, std::nullopt,
         "with no terminal to ask on, say what to do with your data: `--keep-data` or `--purge`. Nothing was removed",
         false},
        {"ask, no", DataChoice::Ask, "n", "nothing was removed", false},
        {"ask, yes", DataChoice::Ask, " YES\n", "", false},
        {"purge, no terminal", DataChoice::Purge, std::nullopt,
         "--purge must be confirmed on a terminal; nothing was removed", false},
        {"purge, capital", DataChoice::Purge, "Delete", "not confirmed; nothing was removed", false},
        {"purge, yes", DataChoice::Purge, "y", "not confirmed; nothing was removed", false},
        {"purge, delete", DataChoice::Purge, "  delete \t", "", true},
        {"keep data", DataChoice::KeepData, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a deployment of its own, so nothing removed by one case is missing in the
        // next. The prompt is given a single answer.
        Deployment d(testing::FakeServiceManager::Manager::Running, {c.answer});
        installed(d);
        Said said;
        auto done = testing::capture(said, [&] { return uninstall(d.ctx, c.choice); });
        const auto& p = d.ctx.paths;
        // Without a terminal the question still counts as asked and comes back without an answer.
        // Keeping the data needs no consent, so nothing is asked.
        EXPECT_EQ(d.prompt->questions.size(), c.choice == DataChoice::KeepData ? 0u : 1u);
        if (!c.error.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.error);
            // A refusal has to come before the first removal: both programs, the unit, the data
            // and the settings are still there, and the service still runs.
            for (const fs::path& kept : {p.bin(), p.previous_bin(), p.unit_file(), p.data_dir, p.config_file()})
                EXPECT_TRUE(fs::exists(kept)) << kept;
            EXPECT_EQ(d.services->active_state(), "active");
            continue;
        }
        ASSERT_TRUE(done) << done.error().message();
        for (const fs::path& gone : {p.bin(), p.previous_bin(), p.unit_file()}) EXPECT_FALSE(fs::exists(gone)) << gone;
        EXPECT_EQ(d.services->active_state(), "inactive");
        EXPECT_FALSE(d.services->enabled());
        // Once the unit file is gone, systemd has to reread its units to forget it, and
        // reset-failed clears a failed state it may still remember. One call of each is enough.
        EXPECT_EQ(d.services->count("daemon-reload"), 1u);
        EXPECT_EQ(d.services->count("reset-failed"), 1u);
        // The data and settings folders share one fate: both go after a confirmed purge, and both
        // stay otherwise.
        EXPECT_EQ(fs::exists(p.data_dir), !c.data_gone);
        EXPECT_EQ(fs::exists(p.config_dir), !c.data_gone);
        const std::string data = p.data_dir.string(), config = p.config_dir.string();
        // When the data is kept, the output ends with a ready command that holds both paths. After
        // a purge it has one line for each folder that was deleted.
        EXPECT_EQ(said.out, "Removed the velkaron service and binary.\n" +
                                (c.data_gone ? "Deleted " + data + "\nDeleted " + config + "\n"
                                             : "Kept your data in " + data + " and settings in " + config +
                                                   ". To delete them: rm -rf " + data + " " + config + "\n"));
    }
}

TEST(Uninstalling, SaysWhatItDeletesBeforeAsking) {
    // Nothing is installed here, so neither folder exists. The warning still lists both paths, but
    // no "Deleted" line follows, because that line is printed for a folder that was really there.
    Deployment d(testing::FakeServiceManager::Manager::Running, {"delete"});
    Said said;
    ASSERT_TRUE(testing::capture(said, [&] { return uninstall(d.ctx, DataChoice::Purge); }));
    // The warning goes to the error stream, and the question itself goes through the prompt, so
    // neither mixes with the result on standard output.
    EXPECT_EQ(said.err, "--purge permanently deletes this device's Velkaron data and keys:\n  " +
                            d.ctx.paths.data_dir.string() + "\n  " + d.ctx.paths.config_dir.string() +
                            "\nAnything not synced to another device is lost for good. This cannot be undone.\n");
    EXPECT_EQ(d.prompt->questions, std::vector<std::string>{"Type \"delete\" to confirm: "});
    // Nothing was there to delete.
    EXPECT_EQ(said.out, "Removed the velkaron service and binary.\n");
}

TEST(Uninstalling, NothingInstalledOrNoManagerStillSucceeds) {
    // Without a bus the service manager cannot be reached, yet the uninstall must succeed. With a
    // manager running, the reload is made even though no unit was there to remove.
    for (auto kind : {testing::FakeServiceManager::Manager::Running, testing::FakeServiceManager::Manager::NoBus}) {
        Deployment d(kind);
        Said said;
        auto done = testing::capture(said, [&] { return uninstall(d.ctx, DataChoice::KeepData); });
        ASSERT_TRUE(done) << done.error().message();
        // The text about the kept data may follow, so only the beginning is compared.
        EXPECT_TRUE(said.out.starts_with("Removed the velkaron service and binary.\n"));
        EXPECT_EQ(d.services->count("daemon-reload"), kind == testing::FakeServiceManager::Manager::Running ? 1u : 0u);
    }
}

}  // namespace
}  // namespace velkaron_update::ops
