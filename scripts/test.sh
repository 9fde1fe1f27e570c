#!/usr/bin/env bash
# Sets up, builds and runs every test, as CI does:
#   1. the sanitizer build (clang, address and undefined-behaviour sanitizers), in
#      which every unit test runs, the PC/SC tests against a real pcscd and
#      the host program among them;
#   2. the normal build of what real clients load (vemox.so, vemox,
#      vemox-mktoken) and of the benchmarks, and the real clients against it
#      (an uninstrumented client cannot load an instrumented library);
#   3. bounded fuzz runs of the decoders, side by side.
# Each phase prints "phase NAME: N s". VEMOX_FUZZ_SECONDS bounds each fuzz
# target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

phase() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  echo "phase $name: $((SECONDS - start)) s"
}

phase setup scripts/setup.sh --packages
# clang builds instrumented test code in half the time gcc takes.
phase "sanitizer build" scripts/setup.sh build-asan -DVEMOX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVEMOX_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++
phase "unit tests" env ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
# No debug information: this build only serves the clients and the fuzz link.
phase "client build" scripts/setup.sh build -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
phase "real clients" ctest --test-dir build --output-on-failure -j "$jobs"
phase fuzz fuzz/run-fuzz.sh "${VEMOX_FUZZ_SECONDS:-30}"
