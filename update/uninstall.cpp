/*
 * Asks for consent, then takes down the service, its unit file and the program files, and last the
 * user's folders if a purge was chosen. Questions go to standard error, results to standard
 * output. A file or folder that cannot be removed ends the run and leaves the later steps undone,
 * while systemctl failures are ignored. Files that are already gone are not errors, so a run that
 * stopped halfway can be repeated.
 */
#include <algorithm>
#include <cctype>
#include <iostream>

#include "update/deploy.hpp"
#include "update/text.hpp"

namespace velkaron_update::ops {

namespace uninstall_steps {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return text::of_path(p); }
error::Error fail(std::string text) { return error::Error::msg(std::move(text)); }

// A choice other than Ask or Purge passes without a question. For those two, getting no answer is
// a refusal, and uninstall() calls this before it touches anything.
error::Result<void> ask(system::Ctx& ctx, DataChoice choice) {
    const std::string folders = "  " + shown(ctx.paths.data_dir) + "\n  " + shown(ctx.paths.config_dir) + "\n";
    if (choice == DataChoice::Ask) {
        std::cerr << "This removes the Velkaron service and binary. Your data and settings stay:\n"
                  << folders << "To delete them too, answer no and run `velkaron uninstall --purge`.\n"
                  << std::flush;
        auto answer = ctx.prompt->ask("Continue, keeping them? [y/N] ");
        if (!answer)
            return std::unexpected(fail("with no terminal to ask on, say what to do with your data: `--keep-data` "
                                        "or `--purge`. Nothing was removed"));
        std::string a(text::trim(*answer));
        // The parameter is unsigned char because tolower is undefined for most negative values,
        // which a plain char may hold for non-ASCII input. An answer of ` Yes ` ends up as `yes`.
        std::ranges::transform(a, a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (a != "y" && a != "yes") return std::unexpected(fail("nothing was removed"));
    } else if (choice == DataChoice::Purge) {
        std::cerr << "--purge permanently deletes this device's Velkaron data and keys:\n"
                  << folders << "Anything not synced to another device is lost for good. This cannot be undone.\n"
                  << std::flush;
        auto answer = ctx.prompt->ask("Type \"delete\" to confirm: ");
        if (!answer) return std::unexpected(fail("--purge must be confirmed on a terminal; nothing was removed"));
        // Case matters here, unlike in the question above: `Delete` does not confirm.
        if (text::trim(*answer) != "delete") return std::unexpected(fail("not confirmed; nothing was removed"));
    }
    return {};
}

error::Result<void> remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(error::Error::io(ec).context("removing " + shown(path)));
    return {};
}

// Whether the folder was there.
error::Result<bool> delete_dir(const fs::path& dir) {
    std::error_code ec;
    // Looks at a link itself and not at its target, so a dangling link still counts as there;
    // remove_all then deletes the link and not what it points to.
    const auto status = fs::symlink_status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(error::Error::io(ec).context("deleting " + shown(dir)));
    if (!fs::exists(status)) return false;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(error::Error::io(ec).context("deleting " + shown(dir)));
    return true;
}

}  // namespace uninstall_steps

error::Result<void> uninstall(system::Ctx& ctx, DataChoice choice) {
    using namespace uninstall_steps;
    if (auto asked = ask(ctx, choice); !asked) return asked;
    const std::string unit(system::service_name);
    const bool managed = ctx.have_user_systemd();
    // Done while the unit file still exists for systemctl to work on. After its removal, the
    // reload makes the manager drop the old definition, and reset-failed clears a failed state
    // left behind.
    if (managed) (void)ctx.systemctl({"disable", "--now", unit});
    if (auto r = remove_file(ctx.paths.unit_file()); !r) return r;
    if (managed) {
        (void)ctx.systemctl({"daemon-reload"});
        (void)ctx.systemctl({"reset-failed", unit});
    }
    if (auto r = remove_file(ctx.paths.bin()); !r) return r;
    if (auto r = remove_file(ctx.paths.previous_bin()); !r) return r;
    std::cout << "Removed the velkaron service and binary.\n" << std::flush;
    // Reached only once the program files are gone, so a failure in an earlier step leaves data
    // and settings in place.
    if (choice == DataChoice::Purge) {
        for (const fs::path& dir : {ctx.paths.data_dir, ctx.paths.config_dir}) {
            auto gone = delete_dir(dir);
            if (!gone) return std::unexpected(std::move(gone.error()));
            if (*gone) std::cout << "Deleted " << shown(dir) << "\n" << std::flush;
        }
    } else {
        const std::string data = shown(ctx.paths.data_dir), config = shown(ctx.paths.config_dir);
        std::cout << "Kept your data in " << data << " and settings in " << config << ". To delete them: rm -rf "
                  << data << " " << config << "\n"
                  << std::flush;
    }
    return {};
}

}  // namespace velkaron_update::ops
