#!/usr/bin/env bash
# Installs the Debian packages Corvane builds with (only those missing), then configures and builds
# into build/ (or $CORVANE_BUILD_DIR): the targets named as arguments and the libraries they link
# (scripts/run.sh names the programs it runs), or everything when none is named (scripts/test.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"

packages=(cmake ninja-build g++ pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libzstd-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libopenblas-dev libhwy-dev liburing-dev libudev-dev libicu-dev clang-format ccache lld
  qt6-base-dev fonts-dejavu-core cmark-gfm dbus-daemon desktop-file-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja ${CORVANE_CMAKE_ARGS:-}
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
