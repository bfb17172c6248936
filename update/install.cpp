/*
 * Sets the program up for the current user: copies it into place, writes a settings template and a
 * systemd user unit, and starts the service. install runs these steps in that order and stops at
 * the first error, leaving what earlier steps did. A repeated run changes little: an equal binary
 * is not copied, existing settings are kept and the unit is rewritten only when its text differs.
 * Whether a copy was made travels from place_program to start_service, where it decides on a
 * restart.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <vector>

#include "crypto/derive.hpp"
#include "update/build_info.hpp"
#include "update/config.hpp"
#include "update/deploy.hpp"
#include "update/fsutil.hpp"
#include "update/text.hpp"

namespace velkaron_update::ops {

namespace install_steps {

namespace fs = std::filesystem;
constexpr std::size_t piece = 65'536;

std::string shown(const fs::path& p) { return text::of_path(p); }

error::Error fail(std::string text) { return error::Error::msg(std::move(text)); }

// The BLAKE3 hash of a whole file read as a stream; none when it cannot be read.
std::optional<velkaron_crypto::derive::Digest> hash_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    fsutil::File file(fd);
    velkaron_crypto::derive::Hasher hasher;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
        // A signal cut the read short before any byte came; trying again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // End of file; an empty file thus has a hash and is not taken for an unreadable one.
        if (n == 0) return hasher.finish();
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    // canonical follows links and fails on a missing path, so before a first installation the
    // answer is false. Two hard links to one file count as different; the hash comparison in
    // place_program catches those.
    const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

error::Result<void> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(error::Error::io(ec).context("creating " + shown(dir)));
    return {};
}

// Copies the source program into a temporary file beside the installed one,
// executable, and swaps it in.
error::Result<void> copy_program(const fs::path& source, const fs::path& installed, const fs::path& previous) {
    auto temp = fsutil::TempFile::new_for(installed);
    if (!temp) return std::unexpected(std::move(temp.error()));
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::last_os_error().context("opening " + shown(source)));
    fsutil::File in(fd);
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        const ssize_t n = ::read(in.fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(error::last_os_error());
        if (n == 0) break;
        auto written = temp->file().write_all(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (!written) return std::unexpected(std::move(written.error()));
    }
    // The mode is set and the file finished before the swap, so that the installed path does not
    // receive a program that cannot be executed yet.
    if (auto mode = temp->file().set_mode(0755); !mode) return std::unexpected(std::move(mode.error()));
    if (auto done = temp->finish(); !done) return std::unexpected(std::move(done.error()));
    if (auto swapped = fsutil::swap_in(std::move(*temp), installed, previous); !swapped)
        return std::unexpected(std::move(swapped.error()).context("installing " + shown(installed)));
    return {};
}

// Whether the program was copied.
error::Result<bool> place_program(system::Ctx& ctx, const fs::path& source, bool force) {
    const fs::path installed = ctx.paths.bin();
    if (same_file(source, installed)) {
        std::cout << "Binary already in place: " << shown(installed) << "\n" << std::flush;
        return false;
    }
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link at the path counts as installed
    // and, unless forced, leads to the question below rather than being replaced silently.
    const bool exists = fs::exists(fs::symlink_status(installed, ec)) && !ec;
    if (exists) {
        const auto a = hash_file(installed);
        const auto b = hash_file(source);
        // Both hashes must exist: if either file cannot be read, they are not taken for equal and
        // the question or the forced copy follows. This test comes before `force`, so forcing does
        // not recopy an identical program.
        if (a && b && *a == *b) {
            std::cout << "Binary already installed: " << shown(installed) << "\n" << std::flush;
            return false;
        }
        if (!force) {
            auto version = ctx.binary_version(installed);
            const std::string v = version ? *version : "unknown version";
            auto answer = ctx.prompt->ask("Replace installed velkaron " + v + " at " + shown(installed) + " with " +
                                          std::string(build_info::version()) + "? [y/N] ");
            // No answer at all, unlike a refusal, points the user to --force.
            if (!answer)
                return std::unexpected(fail("velkaron " + v + " is already installed at " + shown(installed) +
                                            "; rerun with --force to replace it"));
            // An empty line or any other text declines. Declining is an error, so install also
            // leaves the settings, unit and service alone.
            const std::string_view a2 = text::trim(*answer);
            if (a2 != "y" && a2 != "Y" && a2 != "yes") return std::unexpected(fail("not replacing the installed binary"));
        }
    }
    if (auto copied = copy_program(source, installed, ctx.paths.previous_bin()); !copied)
        return std::unexpected(std::move(copied.error()));
    std::cout << "Installed " << shown(installed) << "\n" << std::flush;
    return true;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Settings are written when nothing is at their path; the unit is compared with the wanted text on
// each run and replaced when it differs, which discards edits made to it by hand.
error::Result<void> write_files(system::Ctx& ctx) {
    for (const fs::path& dir : {ctx.paths.data_dir, ctx.paths.config_dir}) {
        std::error_code ec;
        if (fs::exists(dir, ec)) continue;
        if (auto made = create_dirs(dir); !made) return made;
    }
    const fs::path settings = ctx.paths.config_file();
    std::error_code ec;
    // A dangling link counts as existing settings too, so it is not overwritten.
    if (!fs::exists(fs::symlink_status(settings, ec))) {
        if (auto w = fsutil::write_atomic(settings, bytes(config::template_text()), 0600); !w)
            return std::unexpected(std::move(w.error()).context("writing " + shown(settings)));
        std::cout << "Wrote " << shown(settings) << "\n" << std::flush;
    }
    {
        std::error_code made;
        fs::create_directories(ctx.paths.unit_dir, made);
        if (made) return std::unexpected(error::Error::io(made));
    }
    const std::string unit = unit_file_contents(ctx);
    const fs::path unit_path = ctx.paths.unit_file();
    // Set only after a read to the end of the file. A missing, unreadable or partly read unit
    // leaves it empty, and an empty optional differs from every string, so the unit is written.
    std::optional<std::string> current;
    if (const int fd = ::open(unit_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        fsutil::File f(fd);
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(f.fd(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) current = std::move(got);
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (current != unit) {
        if (auto w = fsutil::write_atomic(unit_path, bytes(unit), 0644); !w)
            return std::unexpected(std::move(w.error()).context("writing " + shown(unit_path)));
        std::cout << "Wrote " << shown(unit_path) << "\n" << std::flush;
    }
    return {};
}

error::Result<void> start_service(system::Ctx& ctx, bool copied) {
    const std::string unit(system::service_name);
    // systemd goes by the unit text it has loaded, so the reload must come before the other
    // commands.
    if (auto r = ctx.systemctl_ok({"daemon-reload"}); !r) return r;
    if (auto r = ctx.systemctl_ok({"enable", unit}); !r) return r;
    if (ctx.service_state() == "active") {
        // A running process keeps executing the old program after the swap, so a new copy needs a
        // restart. Without a copy the service is left running undisturbed; in any state but
        // "active" it is started instead.
        if (copied)
            if (auto r = ctx.systemctl_ok({"restart", unit}); !r) return r;
    } else if (auto r = ctx.systemctl_ok({"start", unit}); !r) {
        return r;
    }
    // systemctl can report a successful start for a process that exits soon after, so its state is
    // watched as well. On failure the error carries that state for the message, and the installed
    // files stay.
    auto healthy = ctx.wait_service_healthy();
    if (!healthy) {
        const auto line = last_service_error(*ctx.runner);
        const std::string hint = line ? "\n  " + *line : "";
        return std::unexpected(fail("installed, but the service does not stay running (state: " + healthy.error() +
                                    ")." + hint + "\nOnce that is fixed: systemctl --user restart " + unit +
                                    " (logs: journalctl --user -u velkaron)"));
    }
    std::cout << "Service " << unit << " enabled and running (logs: journalctl --user -u velkaron)\n" << std::flush;
    linger_hint(*ctx.runner);
    return {};
}

}  // namespace install_steps

error::Result<void> install(system::Ctx& ctx, const std::filesystem::path& source_program, bool force) {
    using namespace install_steps;
    // Missing fuse parts bring warnings, not errors: copying and starting the service go ahead
    // without them.
    if (!fs::exists("/dev/fuse"))
        std::cerr << "warning: /dev/fuse does not exist; mounting will not work until the fuse kernel module is "
                     "available (try: sudo modprobe fuse)\n";
    if (!system::on_path("fusermount3"))
        std::cerr << "warning: fusermount3 not found; install your distribution's fuse3 package to mount spaces "
                     "(e.g. `sudo apt install fuse3`)\n";
    std::cerr << std::flush;
    // Has to come first: copy_program puts its temporary file beside the installed program, in
    // this directory.
    if (auto made = create_dirs(ctx.paths.bin_dir); !made) return made;
    auto copied = place_program(ctx, source_program, force);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (auto written = write_files(ctx); !written) return written;
    if (ctx.have_user_systemd()) {
        if (auto started = start_service(ctx, *copied); !started) return started;
    } else {
        std::cerr << "warning: `systemctl --user` is not available here (no user session bus?).\nThe unit was "
                     "written to "
                  << shown(ctx.paths.unit_file())
                  << "; once a user session exists run\n  systemctl --user daemon-reload && systemctl --user "
                     "enable --now "
                  << system::service_name << "\nor run `velkaron daemon` yourself.\n"
                  << std::flush;
    }
    if (!system::dir_on_path(ctx.paths.bin_dir)) {
        const std::string dir = shown(ctx.paths.bin_dir);
        std::cerr << "note: " << dir << " is not on your PATH. Add this to your shell profile:\n  export PATH=\""
                  << dir << ":$PATH\"\n"
                  << std::flush;
    }
    return {};
}

}  // namespace velkaron_update::ops
