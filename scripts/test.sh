#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers, runs the
# fuzzers for a bounded time, the benchmarks' build, and then every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

# Optimised build: the daemon and the benchmarks.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELKARON_TESTS=OFF -DVELKARON_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"

# Transfers too large for the sanitizer build run once, optimised.
cmake -S . -B build/release -DVELKARON_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs" --target link_endpoint_loss
ctest --test-dir build/release -R '^Transfers/Large' --no-tests=error \
      --output-on-failure --timeout 300

# Fuzzers: clang with libFuzzer, each run for a bounded time on its corpus.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARON_SANITIZE=ON \
      -DVELKARON_TESTS=OFF -DVELKARON_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
bash scripts/fuzz.sh build/fuzz "${VELKARON_FUZZ_SECONDS:-60}"

# Unit tests with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVELKARON_SANITIZE=ON -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 240
