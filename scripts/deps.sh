#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, so a second run costs a few dpkg queries and nothing else.
#   scripts/deps.sh              build and tests
#   scripts/deps.sh --package    also what scripts/package.sh needs
#   scripts/deps.sh --fuzz       also clang and libFuzzer for scripts/fuzz.sh
#   scripts/deps.sh --cross TRIPLET   also the cross compiler for TRIPLET
#                                (aarch64-linux-gnu...) and qemu-user, for
#                                scripts/cross-test.sh
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev libssl-dev
  zlib1g-dev libpugixml-dev libsodium-dev libsqlite3-dev
  libsystemd-dev  # sd_notify() for the router's Type=notify service
  clang-format
  time  # GNU time: bench/pwd_changer_bench.sh reads CPU time and peak memory
  groff-base man-db  # the man pages' tests render them as lintian does
)
if [[ ${1:-} == --package ]]; then
  # dpkg-shlibdeps, the package checker, and systemd-analyze for the unit.
  packages+=(dpkg-dev lintian systemd)
fi
if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang-14 libfuzzer-14-dev)
fi
if [[ ${1:-} == --cross ]]; then
  packages+=("g++-${2:?--cross needs a GNU triplet}" qemu-user-static)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
