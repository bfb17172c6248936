#!/usr/bin/env bash
# Installs what is missing, builds velkarond optimised and runs it in the
# foreground; the arguments go to velkarond. Data in ~/.local/share/velkaron,
# settings in ~/.config/velkaron/config.toml (VELKARON_HOME puts both in one
# place), listening on port 7171. Ctrl-C or SIGTERM stops it in order.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/deps.sh

build="$root/build/run"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# clang 16, as every tree: g++ 12 miscompiles the daemon's coroutines.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARON_TESTS=OFF \
  "${launcher[@]}" >/dev/null
ninja -C "$build" velkarond

# The program itself takes the terminal's signals.
exec "$build/velkarond/velkarond" "$@"
