// Updating the installed program from a signed release folder, against the
// fake service manager: what is compared, swapped, restarted, rolled back
// and said.

#include <gtest/gtest.h>

#include <algorithm>

#include "update/build_info.hpp"
#include "update/deploy.hpp"
#include "update/tests/deploy_fixture.hpp"
#include "update/tests/release.hpp"

namespace velkaron_update::ops {
namespace {

namespace fs = std::filesystem;
using Manager = testing::FakeServiceManager::Manager;
using testing::Deployment;
using testing::read_file;
using testing::Release;
using testing::Said;
using testing::ScopedEnv;

// The name under which publish files the program in the release. The download line of the output
// repeats it.
const std::string target = "x86_64-unknown-linux-gnu";
const std::string old_program = testing::program_text("0.1.31");

// One deployment together with the release folder it is updated from. A test may install the old
// program, must publish a release, and then calls run, which needs both the folder and the key
// that publish sets. The tests change d.ctx directly for anything else.
struct UpdateRig {
    Deployment d;
    // Built from d, so it has to stay declared after it: members are initialized in the order of
    // their declaration.
    fs::path release_dir = d / "release";
    std::optional<Release> release;

    explicit UpdateRig(Manager manager = Manager::Running) : d(manager, {}, 1000) {}

    // Installs the old program, its unit, and starts the service.
    void install_old(bool unit = true, bool start = true, const std::string& program = old_program) {
        testing::write_program(d.ctx.paths.bin(), program);
        // Leaving the unit out gives a program that the service manager does not manage. Leaving
        // out just the start gives a service that is installed but stopped.
        if (unit) {
            fs::create_directories(d.ctx.paths.unit_dir);
            testing::write_file(d.ctx.paths.unit_file(), unit_file_contents(d.ctx));
        }
        if (start) ASSERT_TRUE(d.ctx.systemctl_ok({"start", "velkaron.service"}));
    }
    void publish(const std::string& version, const std::string& program) {
        release.emplace(version);
        release->with(target, program);
        // The folder is emptied first, so no file of an earlier release is left beside the new
        // ones.
        fs::remove_all(release_dir);
        release->write(release_dir);
        // The key must come from the release just written, because update checks the folder's
        // signature against the key in ctx.
        d.ctx.release_key = release->public_key();
    }
    // The usual case, in which the program reports the version that the manifest gives. The other
    // form lets the two differ.
    void publish(const std::string& version) { publish(version, testing::program_text(version)); }

    error::Result<UpdateOutcome> run(Said& said, bool check = false) {
        // The folder is passed as text, the way a source is given on the command line, and the
        // messages repeat it in that form.
        return testing::capture(said, [&] { return update(d.ctx, release_dir.string(), check); });
    }
    // Only the installed program and what install or the test put there.
    std::vector<std::string> bin_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With an error code a missing folder gives an empty list instead of an exception, which
        // the test without an installed program relies on. A staged file left behind by a failed
        // update would show up here.
        for (const auto& e : fs::directory_iterator(d.ctx.paths.bin_dir, ec)) out.push_back(e.path().filename());
        // A folder is listed in no fixed order, so the names are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }
};

const std::string build = std::string(build_info::version());

TEST(Updating, WithNothingInstalledThisBuildsVersionIsTheOldOne) {
    // These must lie above and below the version of any build that runs the test.
    const std::string newer = "99.0.0", older = "0.0.1";
    struct Case {
        const char* name;
        std::string version;
        bool check;
        std::string out, error;
    };
    // The order of the checks shows in the results. Versions are compared first, so an equal or
    // older release is settled without an installed program, and so is a check for a newer one.
    // Only a real update to 99.0.0 gets as far as finding that there is nothing to replace.
    const Case cases[] = {
        {"equal", build, false, "velkaron " + build + " is up to date (source: {src}).\n", ""},
        {"equal, checking", build, true, "velkaron " + build + " is up to date (source: {src}).\n", ""},
        {"newer, checking", newer, true,
         "Update available: " + build + " -> " + newer + " (source: {src}). Run `velkaron update` to install it.\n",
         ""},
        {"older", older, false, "",
         "the release at {src} is " + older + ", older than the installed " + build +
             "; refusing to downgrade (set VELKARON_ALLOW_DOWNGRADE=1 to force)"},
        {"newer", newer, false, "", "velkaron is not installed at {bin}; run `velkaron install` first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig u;
        u.publish(c.version);
        const std::string src = u.release_dir.string(), bin = u.d.ctx.paths.bin().string();
        // The paths are known once the rig exists, so the table holds marks for them. Only the
        // first place of each mark is filled in, which is enough because no text holds a mark
        // twice.
        auto fill = [&](std::string t) {
            for (auto [from, to] : {std::pair{std::string("{src}"), src}, std::pair{std::string("{bin}"), bin}})
                if (auto at = t.find(from); at != std::string::npos) t.replace(at, from.size(), to);
            return t;
        };
        Said said;
        auto got = u.run(said, c.check);
        EXPECT_EQ(said.out, fill(c.out));
        EXPECT_EQ(said.err, "");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), fill(c.error));
        }
        // Not even a staged file may be left in the program folder.
        EXPECT_TRUE(u.bin_files().empty());
    }
}

TEST(Updating, AnInstalledProgramWithoutAVersionIsTakenAsThisBuild) {
    UpdateRig u;
    // This program has no version to report, so update warns and goes on with the version of this
    // build. The release has that same version, which makes the result "up to date".
    u.install_old(true, true, testing::program_text(""));
    u.publish(build);
    Said said;
    auto got = u.run(said);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, UpdateOutcome(UpToDate{build}));
    // The middle of the warning gives the reason and is left open. Just the beginning and the
    // assumed version are fixed.
    EXPECT_TRUE(said.err.starts_with("warning: ")) << said.err;
    EXPECT_TRUE(said.err.ends_with("; assuming version " + build + "\n")) << said.err;
}

TEST(Updating, ADowngradeIsRefusedUnlessAllowedAlsoWhenOnlyChecking) {
    for (const bool check : {true, false}) {
        for (const bool allowed : {false, true}) {
            // Two digits, the check first: "10" is checking with downgrades not allowed.
            SCOPED_TRACE(std::to_string(check) + std::to_string(allowed));
            UpdateRig u;
            u.install_old();
            u.publish("0.1.30");
            // The permission is set in ctx directly, although the messages name the environment
            // variable.
            u.d.ctx.allow_downgrade = allowed;
            Said said;
            auto got = u.run(said, check);
            const std::string src = u.release_dir.string();
            if (!allowed) {
                // A check refuses just as a real update does, so a user does not hear of a release
                // that could not be installed.
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().message(), "the release at " + src +
                                                     " is 0.1.30, older than the installed 0.1.31; refusing to "
                                                     "downgrade (set VELKARON_ALLOW_DOWNGRADE=1 to force)");
                EXPECT_EQ(read_file(u.d.ctx.paths.bin()), old_program);
                continue;
            }
            ASSERT_TRUE(got) << got.error().message();
            // With permission the warning comes in both modes, on the error stream, before
            // anything is swapped.
            EXPECT_EQ(said.err, "warning: downgrading from 0.1.31 to 0.1.30 (VELKARON_ALLOW_DOWNGRADE is set)\n");
            if (check) {
                // When checking, the older release is offered in the same words as a newer one:
                // "0.1.31 -> 0.1.30".
                EXPECT_EQ(*got, UpdateOutcome(Available{"0.1.30"}));
                EXPECT_EQ(said.out, "Update available: 0.1.31 -> 0.1.30 (source: " + src +
                                        "). Run `velkaron update` to install it.\n");
            } else {
                EXPECT_EQ(*got, UpdateOutcome(Updated{"0.1.30"}));
                EXPECT_EQ(read_file(u.d.ctx.paths.bin()), testing::program_text("0.1.30"));
            }
        }
    }
}

TEST(Updating, AStagedProgramReportingAnotherVersionChangesNothing) {
    UpdateRig u;
    u.install_old();
    // The manifest says 0.1.32 while the program says 0.1.33. The signature is good, so the
    // mismatch is found by running the staged program before it takes the installed one's place.
    u.publish("0.1.32", testing::program_text("0.1.33"));
    Said said;
    auto got = u.run(said);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "the downloaded binary reports version 0.1.33, but the manifest says 0.1.32; installation unchanged");
    // The single name shows that the staged copy was removed and that no previous program was
    // saved.
    EXPECT_EQ(u.bin_files(), std::vector<std::string>{"velkaron"});
    EXPECT_EQ(read_file(u.d.ctx.paths.bin()), old_program);
    EXPECT_EQ(u.d.services->count("restart"), 0u);
}

TEST(Updating, AGoodReleaseIsSwappedInRestartedAndKeepsThePreviousProgram) {
    UpdateRig u;
    u.install_old();
    const std::string next = testing::program_text("0.1.32");
    u.publish("0.1.32", next);
    Said said;
    auto got = u.run(said);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, UpdateOutcome(Updated{"0.1.32"}));
    // The whole output is compared, so the order of the lines counts as well: the download, the
    // result of the restart, then where the old program is kept.
    EXPECT_EQ(said.out, "Downloading velkaron 0.1.32 (" + target + ") from " + u.release_dir.string() +
                            "\nUpdated velkaron 0.1.31 -> 0.1.32; service restarted and healthy.\n"
                            "The previous binary is kept at " + u.d.ctx.paths.previous_bin().string() + ".\n");
    EXPECT_EQ(read_file(u.d.ctx.paths.bin()), next);
    EXPECT_EQ(read_file(u.d.ctx.paths.previous_bin()), old_program);
    // The old program is kept under its second name, and nothing of the staging is left.
    EXPECT_EQ(u.bin_files(), (std::vector<std::string>{"velkaron", "velkaron.previous"}));
    EXPECT_EQ(u.d.services->count("restart"), 1u);
    EXPECT_EQ(u.d.services->active_state(), "active");
}

TEST(Updating, AReleaseThatDoesNotStayUpIsRolledBack) {
    // At once, and after about two readings of the health wait.
    for (const char* how : {"exit:0:1", "exit:120:1"}) {
        SCOPED_TRACE(how);
        UpdateRig u;
        u.install_old();
        u.publish("0.1.32", testing::program_text("0.1.32", how));
        Said said;
        auto got = u.run(said);
        ASSERT_FALSE(got);
        const std::string& text = got.error().message();
        // The state in the parentheses depends on when the service was last read, so the
        // comparison stops before it and goes on after it.
        EXPECT_TRUE(text.starts_with("update to 0.1.32 failed: the service did not stay active within 3s (state: "))
            << text;
        EXPECT_TRUE(text.ends_with("). Rolled back to 0.1.31. Service state: active. See `journalctl --user -u "
                                   "velkaron` for the new version's output."))
            << text;
        EXPECT_EQ(read_file(u.d.ctx.paths.bin()), old_program);
        // The previous program is copied back and not moved, so after the roll back both names
        // hold the old one.
        EXPECT_EQ(read_file(u.d.ctx.paths.previous_bin()), old_program);
        // One restart for the new program and one for the old one after it was put back.
        EXPECT_EQ(u.d.services->count("restart"), 2u);
    }
}

TEST(Updating, AFailedRollBackSaysSo) {
    UpdateRig u;
    u.install_old();
    // Run from its installed place, the new program takes the previous one
    // away and reports a wrong version.
    const std::string previous = u.d.ctx.paths.previous_bin().string();
    const std::string child = testing::beside_test_program(VELKARON_TEST_CHILD);
    // The script looks at the path it was run from. As a staged file it has another name, reports
    // 0.1.32 and passes the check. Once swapped in, its path ends in "/velkaron", so it deletes
    // the saved program and reports 0.1.99. The second check then fails, and the file needed for
    // the roll back is gone.
    u.publish("0.1.32", "#!/bin/sh\nif [ \"$1\" = version ]; then\n  case \"$0\" in\n    */velkaron) rm -f '" +
                            previous + "'; echo 'velkaron 0.1.99';;\n    *) echo 'velkaron 0.1.32';;\n  esac\n"
                            "  exit 0\nfi\nexec '" + child + "' daemon up\n");
    Said said;
    auto got = u.run(said);
    ASSERT_FALSE(got);
    // This is the outermost link, so the user reads first that the program has to be restored by
    // hand.
    EXPECT_EQ(got.error().chain().at(0), "ROLLBACK FAILED; restore " + u.d.ctx.paths.bin().string() + " by hand");
    // The swapped-in program is asked for its version before the service is restarted, so no
    // restart was made.
    EXPECT_EQ(u.d.services->count("restart"), 0u);
}

TEST(Updating, WithoutARunningServiceItSaysHowToRestart) {
    struct Case {
        const char* name;
        Manager manager;
        bool unit, start;
        std::optional<std::string> user;
        std::string tail;
    };
    // The service is not running in any of these, and the text depends on why. With a unit and a
    // manager that answers, it can simply be started. Without a unit, a daemon may have been
    // started some other way. Without a bus, nothing can be known, so the user gets a command to
    // run from elsewhere, with "USER" in place of a name that is not set.
    const Case cases[] = {
        {"stopped", Manager::Running, true, false, "ann",
         ". The service was not running; start it with `systemctl --user start velkaron.service`.\n"},
        {"not managed", Manager::Running, false, false, "ann",
         ". A daemon that is running is still 0.1.31 until it is restarted.\n"},
        {"unreachable", Manager::NoBus, true, false, "ann",
         ". The service was not restarted, because `systemctl --user` cannot reach this user's services from here, "
         "so a daemon that is running is still 0.1.31. Restart it from this user's own login, or with `sudo "
         "systemctl --user -M ann@ restart velkaron.service`.\n"},
        {"unreachable, no user", Manager::NoBus, true, false, std::nullopt,
         ". The service was not restarted, because `systemctl --user` cannot reach this user's services from here, "
         "so a daemon that is running is still 0.1.31. Restart it from this user's own login, or with `sudo "
         "systemctl --user -M USER@ restart velkaron.service`.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env{{"USER", c.user}};
        UpdateRig u(c.manager);
        u.install_old(c.unit, c.start);
        u.publish("0.1.32");
        Said said;
        auto got = u.run(said);
        ASSERT_TRUE(got) << got.error().message();
        // The download line comes before this text and is checked elsewhere, so only the end is
        // compared.
        EXPECT_TRUE(said.out.ends_with("Updated velkaron 0.1.31 -> 0.1.32" + c.tail + "The previous binary is kept at " +
                                       u.d.ctx.paths.previous_bin().string() + ".\n"))
            << said.out;
        EXPECT_EQ(u.d.services->count("restart"), 0u);
        // An update must not start a service that it did not find running.
        EXPECT_EQ(u.d.services->starts(), 0u);
        // The program is replaced in every case, since a missing restart does not make the update
        // fail.
        EXPECT_EQ(read_file(u.d.ctx.paths.bin()), testing::program_text("0.1.32"));
    }
}

}  // namespace
}  // namespace velkaron_update::ops
