#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree (the programs people
# run and the large transfers), one tree with sanitizers (unit tests, the
# device bed's driver and fuzzers) and one with ThreadSanitizer (the suites
# of the threaded code), all with clang 16, runs every test, the device bed
# against the optimised programs, fuzzes for a bounded time, and prints each
# stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)

# Compiler cache: keys hold paths relative to this clone, so a clone in
# another folder hits what an earlier build on this machine left.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# A header's hash is kept by its inode, so the thousands of headers a batch
# reads (and the 40 MB precompiled one) are read once a run, not once a file.
export CCACHE_INODECACHE=1
mkdir -p build
export CCACHE_STATSLOG="$root/build/ccache-stats.log"
rm -f "$CCACHE_STATSLOG"

# Sanitizer reports name source lines.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

jobs=$(nproc)
# How many unity batches compile at once, by what one takes at most with
# room for the other jobs beside them: the sanitizer tree's (the daemon's at
# -O0) up to 4.6 GB, the optimised tree's 1.7 GB. On a cold build the
# daemon's batches start together and peak together near their end: seven
# allowed at once held 20.8 GB of a 24 GB machine in one second. Only a
# machine with more cores than that feels it.
memory_mib=$(awk '/^MemTotal:/ {print int($2 / 1024)}' /proc/meminfo)
check_batches=$((memory_mib / 5120)); ((check_batches >= 1)) || check_batches=1
release_batches=$((memory_mib / 4608)); ((release_batches >= 1)) || release_batches=1
stages=()
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  stages+=("$(printf '%-28s %5d s' "$name" $((SECONDS - start)))")
  echo "== $name: $((SECONDS - start)) s"
  return $rc
}
# CTest with its arguments on one tree; a tree whose tests failed is
# remembered for the digest at the end.
failed_trees=()
run_tests() {
  local tree=$1 rc=0
  shift
  ctest --test-dir "$tree" "$@" || rc=$?
  ((rc == 0)) || failed_trees+=("$tree")
  return $rc
}
# The first lines that say why each failed suite failed, last of all in the
# output, where a reader of only its end still finds them.
digest() {
  local tree=$1 temp=$1/Testing/Temporary
  [[ -s $temp/LastTestsFailed.log && -s $temp/LastTest.log ]] || return 0
  echo "== why tests failed in $tree"
  head -n 6 "$temp/LastTestsFailed.log" | while IFS=: read -r number name; do
    awk -v start="$number/" -v name="$name" '
      index($0, start) == 1 && $0 ~ (" Testing: " name "$") { on = 1; next }
      on && /^<end of output>/ { exit }
      # A failure line and the values under it, up to the next test line.
      on && /Failure$/ { print; after = 8; if (++shown == 20) exit; next }
      on && after > 0 && /^\[/ { after = 0 }
      on && after > 0 { after--; print; if (++shown == 20) exit; next }
      on && (/^\[  FAILED  \] [^ ]+ \(/ || /ERROR: |SUMMARY: |runtime error/) { print; if (++shown == 20) exit }
    ' "$temp/LastTest.log"
  done
}
report() {
  echo "== stage times ($jobs cores)"
  printf '%s\n' "${stages[@]}"
  if [[ -s "$CCACHE_STATSLOG" ]]; then
    ccache --show-log-stats | grep -Ei 'hits|misses' || true
  fi
  local tree
  for tree in "${failed_trees[@]}"; do digest "$tree"; done
}
trap report EXIT

stage packages bash scripts/deps.sh

# CTest starts the suites it knows to be long first (scripts/suite_costs.txt)
# where it has no record of its own yet, so that none of them starts last.
seed_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  if [[ ! -s "$costs" ]]; then
    mkdir -p "$(dirname "$costs")"
    { grep -v '^#' scripts/suite_costs.txt | awk '{print $1, 1, $2}'; echo ---; } >"$costs"
  fi
}

# Optimised tree (clang 16, -O2, as scripts/run.sh builds velkarond: g++ 12
# miscompiles the daemon's coroutines): the libraries, the programs the
# device bed runs, and the 100 MB transfers. The bed's driver is the
# sanitizer tree's (it only starts programs and waits on them), and the
# benchmarks are no test (-DVELKARON_BENCH=ON builds them): both would add
# a third of this tree's compile time.
release() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVELKARON_BENCH=OFF -DVELKARON_BED=OFF -DVELKARON_TESTS=ON \
        -DVELKARON_TEST_FILES=link/tests/endpoint_loss.cpp \
        -DVELKARON_BATCH_JOBS="$release_batches" >/dev/null
  cmake --build build/release -j "$jobs"
}
stage "optimised build" release
seed_costs build/release
stage "large transfers" run_tests build/release -R '^Transfers/Large' \
      --no-tests=error --output-on-failure --timeout 300

# One instrumented tree (clang, AddressSanitizer and UndefinedBehaviorSanitizer):
# every source compiled once, linked into the unit tests and the fuzzers.
check() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/check -G Ninja \
        -DCMAKE_BUILD_TYPE=Check -DVELKARON_SANITIZE=ON -DVELKARON_FUZZ=ON \
        -DVELKARON_TESTS=ON -DVELKARON_TEST_FILES= \
        -DVELKARON_BATCH_JOBS="$check_batches" >/dev/null
  cmake --build build/check -j "$jobs"
}
stage "sanitizer build" check
seed_costs build/check
# The device bed's suites run once, against the programs people run (below):
# against this tree's programs, every device a sanitized daemon at -O0, they
# were a quarter of this stage's suite time on two cores, and its two longest
# suites. The daemon's own tests run its hubs in-process under the sanitizers.
stage "unit tests" run_tests build/check -LE '^devices$' -j "$((jobs + 1))" \
      --no-tests=error --output-on-failure --timeout 240
stage fuzzing bash scripts/fuzz.sh build/check
# A ThreadSanitizer tree (clang 16) for the lock-and-atomic code: the
# platform's runtime and primitives, the blob store's flush threads, the
# sets of ids and the mounted view's suites. Only their test programs are
# built (the view's link the daemon's library).
tsan() {
  local files
  files=$(printf '%s;' platform/tests/*.cpp blob/tests/*.cpp sync/tests/*.cpp velkarond/tests/fs_*.cpp)
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/tsan -G Ninja \
        -DCMAKE_BUILD_TYPE=Check -DVELKARON_TSAN=ON -DVELKARON_BED=OFF \
        -DVELKARON_TESTS=ON "-DVELKARON_TEST_FILES=${files%;}" \
        -DVELKARON_BATCH_JOBS="$check_batches" >/dev/null
  cmake --build build/tsan -j "$jobs" --target platform_tests blob_tests sync_tests velkarond_tests
}
stage "thread sanitizer build" tsan
seed_costs build/tsan
# A report fails its suite; the suppressions name only what is understood
# and lies outside our code. The store's crash states open the store on
# every state a cut leaves, one after another, which the sanitizer tree
# runs: under ThreadSanitizer that took minutes for no thread more.
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
    run_tests build/tsan -j "$((jobs + 1))" -E '^BlobStoreCrashStates$' \
      --no-tests=error --output-on-failure --timeout 240
}
stage "thread sanitizer tests" tsan_tests
# The device bed, its driver running the optimised programs; among its
# suites the folder exerciser once more against this tree's sanitized
# daemon (its test names the tree), which a sanitizer's report fails.
optimised_bed() {
  VELKARON_BED_TREE="$root/build/release" run_tests build/check -L '^devices$' -j "$((jobs + 1))" \
      --no-tests=error --output-on-failure --timeout 240
}
stage "optimised device bed" optimised_bed
