#!/usr/bin/env bash
# Sets up, builds and runs every test, as CI does:
#   1. the sanitizer build (clang, address and undefined-behaviour sanitizers), in
#      which every unit test runs, the PC/SC tests against a real pcscd and
#      the host program among them;
#   2. the thread-sanitizer build of only the module, vemox-mktoken and the
#      stress program, and the stress run in it: eight threads on one soft
#      token without the call lock, where any race or lock-order inversion
#      fails the run;
#   3. the normal build of what real clients load (vemox.so, vemox,
#      vemox-mktoken) and of the benchmarks, and the real clients against it
#      (an uninstrumented client cannot load an instrumented library);
#   4. bounded fuzz runs of the decoders, side by side.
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
phase "thread sanitizer build" env VEMOX_TARGETS="vemox vemox_mktoken vemox_stress" scripts/setup.sh build-tsan \
  -DVEMOX_TSAN=ON -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
phase "thread stress" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/tests/vemox-stress --seconds=5 build-tsan
# No debug information: this build only serves the clients and the fuzz link.
phase "client build" scripts/setup.sh build -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
phase "real clients" ctest --test-dir build --output-on-failure -j "$jobs"
phase fuzz fuzz/run-fuzz.sh "${VEMOX_FUZZ_SECONDS:-30}"
