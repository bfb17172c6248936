#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ccache
  # tests, benchmarks and fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev b3sum
  # network namespaces for the tests that cross a network, and the NAT
  # routers between them
  iproute2 nftables
  # delay on a link between the test bed's devices (this kernel has no netem)
  vde-switch vde-wirefilter
  # clang's sanitizers name source lines through llvm-symbolizer; lld links
  # the sanitizer tree
  llvm-16 lld-16
  # libraries
  libsodium-dev librust-blake3-dev libssl-dev libasio-dev nlohmann-json3-dev
  libtomlplusplus-dev libspdlog-dev libcli11-dev libcurl4-openssl-dev
  libre2-dev libvpx-dev zlib1g-dev
  # the mounted view: the FUSE library and fusermount3; the programs the
  # device bed's mount journey runs in the folder (beside tar, diff and git)
  libfuse3-dev fuse3 rsync sqlite3 fio
  # the system's certificate roots, which release downloads over https trust
  ca-certificates
  # the codec benchmark compares with the command-line tools
  vpx-tools
)

# One query for all: each reads the whole package database.
declare -A installed=()
while read -r name state; do
  [[ "$state" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [[ -n "${installed[$package]:-}" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
