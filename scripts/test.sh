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
jobs="${VEMOX_JOBS:-$(nproc)}"

# ctest, and when tests fail their output once more at the end (a log's
# tail then shows why) and a lone rerun of them (a pass there points at
# load or order); the run still fails.
tests_in() {
  local dir="$1" log
  shift
  ctest --test-dir "$dir" --output-on-failure "$@" && return 0
  log="$dir/Testing/Temporary/LastTest.log"
  cp "$log" "$log.first" 2>/dev/null || true
  echo "== the failed tests' output again"
  while IFS=: read -r _ name; do
    awk -v t="Testing: $name" '{ i = index($0, t) } i && substr($0, i) == t { on = 1 } on { print; if (/^"[^"]*" time elapsed/) exit }' \
      "$log.first" | tail -n 120
  done <"$dir/Testing/Temporary/LastTestsFailed.log"
  echo "== the failed tests run again alone"
  ctest --test-dir "$dir" --rerun-failed --output-on-failure -j1 2>&1 | tail -n 60 || true
  return 8
}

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
ASAN_OPTIONS=detect_leaks=1 phase "unit tests" tests_in build-asan -j "$jobs"
phase "thread sanitizer build" env VEMOX_TARGETS="vemox vemox_mktoken vemox_stress" scripts/setup.sh build-tsan \
  -DVEMOX_TSAN=ON -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
phase "thread stress" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/tests/vemox-stress --seconds=5 build-tsan
# No debug information: this build only serves the clients and the fuzz link.
phase "client build" scripts/setup.sh build -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
phase "real clients" tests_in build -j "$jobs"
phase fuzz fuzz/run-fuzz.sh "${VEMOX_FUZZ_SECONDS:-30}"
