/*
 * Builds the text of the systemd user unit from the paths in the context, with each path passed
 * through unit_quote; writing it to disk is left to the caller.
 */
#include "update/deploy.hpp"
#include "update/text.hpp"

namespace velkaron_update::ops {

std::string unit_quote(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '$': out += "$$"; break;
            // systemd expands % specifiers inside quotes too, so a literal percent sign is
            // doubled: `/srv/50%` becomes `"/srv/50%%"`.
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string unit_file_contents(const system::Ctx& ctx) {
    const std::string program = unit_quote(text::of_path(ctx.paths.bin()));
    // The quotes enclose name and value together, so a space in the folder's path does not split
    // the assignment in two.
    const std::string data = unit_quote("VELKARON_DATA_DIR=" + text::of_path(ctx.paths.data_dir));
    const std::string config = unit_quote("VELKARON_CONFIG_DIR=" + text::of_path(ctx.paths.config_dir));
    // The start limit and RestartSec work together: a daemon that fails at once uses up its 5
    // starts after about 20 seconds of waiting, well inside the 300, and systemd then leaves it
    // failed instead of restarting it forever.
    return "# Written by `velkaron install`; rewritten on reinstall.\n"
           "[Unit]\n"
           "Description=Velkaron sync daemon\n"
           "# Best effort: a user manager cannot see the system's network targets,\n"
           "# so the daemon must (and does) retry connections on its own.\n"
           "After=network-online.target\n"
           "StartLimitIntervalSec=300\n"
           "StartLimitBurst=5\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + program + " daemon\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "TimeoutStopSec=30\n"
           "KillMode=mixed\n"
           "Environment=" + data + "\n"
           "Environment=" + config + "\n"
           "Environment=\"VELKARON_BACKTRACE=1\"\n"
           "# No NoNewPrivileges=: mounting uses the setuid helper fusermount3.\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

}  // namespace velkaron_update::ops
