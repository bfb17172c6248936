/*
 * Replaces the installed program with the release a source offers, and undoes that if the new one
 * proves bad. The flow narrows step by step: find the installed version, fetch the manifest,
 * compare versions, download and probe, and only then swap. After the swap, judge decides between
 * success and a rollback. Whether the service was running is noted before the swap and steers the
 * restart, the health check and the closing message.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "update/build_info.hpp"
#include "update/deploy.hpp"
#include "update/ops.hpp"
#include "update/text.hpp"
#include "update/version.hpp"

namespace velkaron_update::ops {

namespace update_steps {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return text::of_path(p); }
error::Error fail(std::string text) { return error::Error::msg(std::move(text)); }

// Counts a dangling link as present, since the link itself is examined. A status that cannot be
// read counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The user named in the hint to restart from elsewhere.
std::string user_word() {
    const char* user = std::getenv("USER");
    // The result only goes into a printed command, so a missing or undecodable name is replaced by
    // the literal word USER for the reader to fill in.
    if (user == nullptr || !text::valid(user)) return "USER";
    return user;
}

// Why the swapped-in program is not good, or none.
std::optional<std::string> judge(system::Ctx& ctx, const fs::path& installed, const std::string& wanted, bool running) {
    auto reported = ctx.binary_version(installed);
    if (!reported) return reported.error().message();
    // Compared before the restart, so a program with the wrong version is rejected without the
    // service being started on it.
    if (*reported != wanted) return "installed binary reports " + *reported;
    if (!running) return std::nullopt;
    if (auto restarted = ctx.systemctl_ok({"restart", std::string(system::service_name)}); !restarted)
        return restarted.error().message();
    if (auto healthy = ctx.wait_service_healthy(); !healthy)
        return "the service did not stay active within " + std::to_string(ctx.health_timeout.count()) +
               "s (state: " + healthy.error() + ")";
    return std::nullopt;
}

}  // namespace update_steps

error::Result<UpdateOutcome> update(system::Ctx& ctx, const std::optional<std::string>& from, bool check) {
    using namespace update_steps;
    const fs::path installed = ctx.paths.bin();
    const bool installed_exists = present(installed);
    // With nothing installed, or with a program whose version cannot be read, this program's own
    // version is the one compared, so `check` also works without an installation.
    std::string old(build_info::version());
    if (installed_exists) {
        auto probed = ctx.binary_version(installed);
        if (probed) {
            old = std::move(*probed);
        } else {
            std::cerr << "warning: " << probed.error().message() << "; assuming version " << old << "\n"
                      << std::flush;
        }
    }
    auto source = resolve_source(ctx, from, old);
    if (!source) return std::unexpected(std::move(source.error()));
    const std::string where = source->display();
    auto manifest = fetch_manifest(ctx, *source);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    const manifest::Artifact* artifact = manifest->artifact_for(ctx.target);
    if (artifact == nullptr)
        return std::unexpected(fail("release " + manifest->version + " from " + where + " has no build for " + ctx.target));
    auto old_version = version::Version::parse(old);
    if (!old_version) return std::unexpected(std::move(old_version.error()));
    auto new_version = version::Version::parse(manifest->version);
    if (!new_version) return std::unexpected(std::move(new_version.error()));
    const std::string& next = manifest->version;

    // Compares parsed versions and not their text, so with 1.2.0 installed a release 1.2.0+a is up
    // to date.
    if (*new_version == *old_version) {
        std::cout << "velkaron " << old << " is up to date (source: " << where << ").\n" << std::flush;
        return UpToDate{old};
    }
    // Stands before the `check` test, so a mere check against an older release is refused too
    // unless downgrades are allowed.
    if (*new_version < *old_version) {
        if (!ctx.allow_downgrade)
            return std::unexpected(fail("the release at " + where + " is " + next + ", older than the installed " + old +
                                        "; refusing to downgrade (set VELKARON_ALLOW_DOWNGRADE=1 to force)"));
        std::cerr << "warning: downgrading from " << old << " to " << next << " (VELKARON_ALLOW_DOWNGRADE is set)\n"
                  << std::flush;
    }
    if (check) {
        std::cout << "Update available: " << old << " -> " << next << " (source: " << where
                  << "). Run `velkaron update` to install it.\n"
                  << std::flush;
        return Available{next};
    }
    if (!installed_exists)
        return std::unexpected(fail("velkaron is not installed at " + shown(installed) + "; run `velkaron install` first"));

    std::cout << "Downloading velkaron " << next << " (" << artifact->target << ") from " << where << "\n" << std::flush;
    auto staged = download(*source, *artifact, installed, ctx.http);
    if (!staged) return std::unexpected(std::move(staged.error()));
    // A release is a program: it must run before it is probed or swapped in.
    if (::chmod(staged->path().c_str(), 0755) != 0) return std::unexpected(error::last_os_error());
    auto probed = ctx.binary_version(staged->path());
    if (!probed) return std::unexpected(std::move(probed.error()).context("the downloaded binary does not run; installation unchanged"));
    // Here the text itself must match: for a manifest version 1.3.0+b, a program that reports
    // 1.3.0 is refused, though the two would compare as equal above.
    if (*probed != next)
        return std::unexpected(fail("the downloaded binary reports version " + *probed + ", but the manifest says " +
                                    next + "; installation unchanged"));

    const bool unit_exists = present(ctx.paths.unit_file());
    // A unit file whose user manager cannot be reached leaves managed and running false: the
    // binary is still swapped, but no restart is tried.
    const bool managed = unit_exists && ctx.have_user_systemd();
    bool running = false;
    if (managed) {
        // Has to be read before the swap, as judge restarts the service only if it was up; one
        // that was stopped stays stopped.
        const std::string state = ctx.service_state();
        running = state == "active" || state == "activating" || state == "reloading";
    }
    const fs::path previous = ctx.paths.previous_bin();
    if (auto swapped = fsutil::swap_in(std::move(*staged), installed, previous); !swapped)
        return std::unexpected(std::move(swapped.error()).context("replacing " + shown(installed)));

    const std::string unit(system::service_name);
    if (auto reason = judge(ctx, installed, next, running)) {
        if (auto back = fsutil::roll_back(installed, previous); !back)
            return std::unexpected(std::move(back.error()).context("ROLLBACK FAILED; restore " + shown(installed) + " by hand"));
        std::string note;
        // Comes after the files are rolled back, so that the restart brings up the old program. If
        // it fails, that only adds to the note, and the update's own failure stays the main
        // message.
        if (running) {
            if (auto again = ctx.systemctl_ok({"restart", unit}); !again)
                note = " Restarting the service failed too: " + again.error().message() + ".";
            else
                note = " Service state: " + ctx.service_state() + ".";
        }
        return std::unexpected(fail("update to " + next + " failed: " + *reason + ". Rolled back to " + old + "." + note +
                                    " See `journalctl --user -u velkaron` for the new version's output."));
    }

    const std::string head = "Updated velkaron " + old + " -> " + next;
    // The order of these tests matters: the last branch is left with just the case of a unit file
    // that exists while its manager is out of reach, which is what its message explains.
    if (running)
        std::cout << head << "; service restarted and healthy.\n";
    else if (managed)
        std::cout << head << ". The service was not running; start it with `systemctl --user start " << unit << "`.\n";
    else if (!unit_exists)
        std::cout << head << ". A daemon that is running is still " << old << " until it is restarted.\n";
    else
        std::cout << head
                  << ". The service was not restarted, because `systemctl --user` cannot reach this user's services "
                     "from here, so a daemon that is running is still "
                  << old << ". Restart it from this user's own login, or with `sudo systemctl --user -M "
                  << user_word() << "@ restart " << unit << "`.\n";
    std::cout << "The previous binary is kept at " << shown(previous) << ".\n" << std::flush;
    return Updated{next};
}

}  // namespace velkaron_update::ops
