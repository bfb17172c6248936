#pragma once
// A `systemctl` of the tests' own, as a shell script to put first on PATH:
// it answers the "--user" commands the deployment gives for its one unit,
// keeps the unit's state in the folder `state`, and starts `program daemon`
// in the background in a session of its own, with its data and settings in
// the folders given.

#include <filesystem>
#include <string>

namespace velkaron_update::testing {

inline std::string fake_systemctl(const std::filesystem::path& state, const std::filesystem::path& program,
                                  const std::filesystem::path& data, const std::filesystem::path& config) {
    return "#!/bin/sh\n"
           "S='" + state.string() + "'\nBIN='" + program.string() + "'\n"
           "export VELKARON_DATA_DIR='" + data.string() + "' VELKARON_CONFIG_DIR='" + config.string() + "'\n"
           "[ \"$1\" = --user ] || exit 1\nshift\nverb=$1\nshift\n"
           "pid=$(/bin/cat \"$S/pid\" 2>/dev/null)\n"
           "alive() { [ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null; }\n"
           "state() { if alive; then echo active; elif [ -f \"$S/failed\" ]; then echo failed; else echo inactive; fi; }\n"
           "stop() {\n"
           "  if alive; then\n"
           "    kill -TERM -\"$pid\" 2>/dev/null; n=0\n"
           "    while kill -0 \"$pid\" 2>/dev/null && [ $n -lt 300 ]; do /bin/sleep 0.05; n=$((n+1)); done\n"
           "    kill -KILL -\"$pid\" 2>/dev/null\n"
           "  fi\n"
           "  /bin/rm -f \"$S/pid\"; pid=\n"
           "}\n"
           // The wrapper stays the program's parent and marks a failed exit.
           "start() {\n"
           "  /bin/rm -f \"$S/failed\"\n"
           "  /usr/bin/setsid /bin/sh -c '\"$0\" daemon >>\"$1/log\" 2>&1 || : >\"$1/failed\"' \"$BIN\" \"$S\" "
           "</dev/null >/dev/null 2>&1 &\n"
           "  pid=$!; echo $pid >\"$S/pid\"\n"
           "}\n"
           "case \"$verb\" in\n"
           "  show-environment) echo \"HOME=$HOME\";;\n"
           "  daemon-reload|reset-failed) ;;\n"
           "  enable) : >\"$S/enabled\";;\n"
           "  disable) /bin/rm -f \"$S/enabled\"; [ \"$1\" = --now ] && stop;;\n"
           "  start) alive || start;;\n"
           "  restart) stop; start;;\n"
           "  stop) stop;;\n"
           "  is-active) s=$(state); echo $s; [ $s = active ];;\n"
           "  show) s=$(state); p=0; alive && p=$pid\n"
           "        printf 'ActiveState=%s\\nMainPID=%s\\nNRestarts=0\\n' $s $p;;\n"
           "  *) echo \"Unknown command verb $verb.\" >&2; exit 1;;\n"
           "esac\n";
}

}  // namespace velkaron_update::testing
