#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing, then
# configures and builds.
#   scripts/setup.sh [build-dir] [cmake options...]
#   scripts/setup.sh --packages      (installs only)
# VEMOX_TARGETS, when set, names the only targets to build.
# VEMOX_JOBS, when set, bounds the parallel jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make ninja-build g++ googletest libgtest-dev libgmock-dev ccache zlib1g-dev
          xxd python3 python3-pyasn1 python3-fido2 python3-pyftpdlib python3-openssl binutils libc-bin coreutils tzdata libxml2-utils
          pcscd vsmartcard-vpcd libpcsclite1 libbenchmark-dev libssl-dev openssl libp11-kit-dev
          clang libclang-rt-14-dev lld
          opensc softhsm2 libnss3-tools gnutls-bin libengine-pkcs11-openssl p11-kit curl pinentry-curses tmux
          libwebkit2gtk-4.1-dev xvfb xdotool chromium openjdk-17-jdk-headless
          desktop-file-utils)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "${1:-}" != "--packages" ] || exit 0

build="${1:-build}"
shift || true
jobs="${VEMOX_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The test programs use precompiled headers, which ccache caches only so.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
cmake --build "$build" -j "$jobs" ${VEMOX_TARGETS:+--target $VEMOX_TARGETS}
