#!/usr/bin/env bash
# Runs the entry and link benchmarks under each allocator candidate, interleaved and repeated,
# so that all see the same machine load: glibc untuned, glibc tuned as the daemon does, and
# mimalloc and jemalloc put in front with LD_PRELOAD (when installed; for comparing only).
# With perf, each link run also reports the share of CPU samples in the allocator.
#
#   bench/space/allocators.sh [build dir (build/rel)] [repetitions (3)]
#
# VELKARON_BENCH_BYTES sets the link transfer (default 1 GiB).
set -euo pipefail

build=${1:-build/rel}
reps=${2:-3}
lib=/usr/lib/x86_64-linux-gnu
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

candidates=(glibc tuned)
[[ -e $lib/libmimalloc.so.2 ]] && candidates+=(mimalloc)
[[ -e $lib/libjemalloc.so.2 ]] && candidates+=(jemalloc)

# Runs a program under one candidate.
run() {
  local candidate=$1
  shift
  case $candidate in
    glibc) VELKARON_BENCH_UNTUNED=1 "$@" ;;
    tuned) "$@" ;;
    mimalloc) LD_PRELOAD=$lib/libmimalloc.so.2 VELKARON_BENCH_UNTUNED=1 "$@" ;;
    jemalloc) LD_PRELOAD=$lib/libjemalloc.so.2 VELKARON_BENCH_UNTUNED=1 "$@" ;;
  esac
}

# The percentage of samples in allocator symbols of a perf recording.
allocator_share() {
  perf report -i "$1" --stdio --no-children --sort sym 2>/dev/null |
    awk '/^ +[0-9.]+%/ {
           p = $1; sub("%", "", p); total += p
           if ($0 ~ /malloc|free|realloc|calloc|_int_|tcache|arena|systrim|sysmalloc|unlink_chunk|operator new|operator delete|mi_|je_|_rjem_|extent|tcache_/) share += p
         }
         END { printf "%.1f", share }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for rep in $(seq "$reps"); do
  for candidate in "${candidates[@]}"; do
    echo "== repetition $rep, $candidate, load $(cut -d' ' -f1 /proc/loadavg)"
    run "$candidate" "$build/bench/bench_space_entry" >"$out/entry" 2>&1
    grep -E '^summary|allocations per call' "$out/entry" | sed 's/^/  entry: /'
    if command -v perf >/dev/null; then
      run "$candidate" perf record -q -F 499 -o "$out/perf" -- \
        "$build/bench/bench_link_endpoint" >"$out/link" 2>&1
      echo "  link: allocator share of CPU samples $(allocator_share "$out/perf") %"
    else
      run "$candidate" "$build/bench/bench_link_endpoint" >"$out/link" 2>&1
    fi
    grep -E '^link over|allocations per packet' "$out/link" | sed 's/^/  link: /'
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
