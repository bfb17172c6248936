#!/usr/bin/env bash
# Runs every fuzzer of a fuzzing build on a scratch copy of its seed corpus,
# one per core at a time. The stage shares one wall-time budget: each fuzzer
# gets budget / waves seconds (a wave is one fuzzer per core), but never less
# than the floor, so every target runs however many there are. The floor is
# low: eighty targets on two cores take about the budget at 3 s each.
# Fails on any finding.
#   fuzz.sh <build> [budget seconds, default 120] [floor seconds, default 3]
set -euo pipefail
build=${1:?build directory}
budget=${2:-${VELKARON_FUZZ_BUDGET:-120}}
floor=${3:-${VELKARON_FUZZ_FLOOR:-3}}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
fuzzers=()
for fuzzer in "$build"/fuzzers/fuzz_*; do
  [[ -x "$fuzzer" && ! "$fuzzer" == *.corpus ]] && fuzzers+=("$fuzzer")
done
if ((${#fuzzers[@]} == 0)); then
  echo "no fuzzers in $build/fuzzers"
  exit 1
fi

cores=$(nproc)
waves=$(((${#fuzzers[@]} + cores - 1) / cores))
seconds=$((budget / waves))
((seconds >= floor)) || seconds=$floor
echo "${#fuzzers[@]} fuzzers on $cores cores: about ${seconds}s each"
# Each fuzzer also spends a second or two past its time (the clock is read
# once a second, then the process ends), so every start takes its time from
# what is left of the budget, shared by the waves still to come: the stage
# ends near the budget whatever the start-up costs.
deadline=$((SECONDS + budget))

names=()
left=${#fuzzers[@]}
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  running=$(jobs -rp | wc -l)
  # The waves still to come, counting the one this fuzzer joins.
  waves_left=$(((left + running + cores - 1) / cores))
  seconds=$(((deadline - SECONDS) / waves_left))
  ((seconds >= floor)) || seconds=$floor
  left=$((left - 1))
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=$(cat "$fuzzer.corpus" 2>/dev/null || true)
  [[ -n "$seeds" && -d "$seeds" ]] && cp -r "$seeds"/. "$corpus"/
  # Each fuzzer's status goes to a file of its own: a job that `wait -n`
  # has reaped may be gone from the shell's table by the time it is asked
  # for by its id ("not a child of this shell"), which read as a finding.
  (
    status=0
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 -artifact_prefix="$work/$name-" "$corpus" \
        >"$work/$name.log" 2>&1 || status=$?
    echo "$status" >"$work/$name.status"
  ) &
  names+=("$name")
  while (($(jobs -rp | wc -l) >= cores)); do wait -n || true; done
done
wait

failed=0
for name in "${names[@]}"; do
  if [[ "$(cat "$work/$name.status" 2>/dev/null)" != 0 ]]; then
    echo "fuzzer $name found a fault:"
    tail -n 60 "$work/$name.log"
    failed=1
  else
    echo "fuzzer $name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second.?.?.?' "$work/$name.log" | tail -n 1)"
  fi
done
exit $failed
