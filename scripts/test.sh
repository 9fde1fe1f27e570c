#!/usr/bin/env bash
# Sets up, builds and runs every test, as CI does:
#   1. the sanitizer build (clang, address and undefined-behaviour sanitizers), in
#      which every unit test runs, the PC/SC tests against a real pcscd and
#      the host program among them;
#   2. the thread-sanitizer build of only the module, vemox-mktoken, the
#      service host and the stress programs, and the stress runs in it:
#      eight threads on one soft token without the call lock, and send mode's
#      two clients of eight threads, protected, over shared memory and TCP
#      with a restart of the server, where any race or lock-order inversion
#      fails the run;
#   3. the release build, exactly what the README's install commands build
#      with the default compiler (the library as shipped and its programs),
#      and its install into a staging folder; then the test code and the
#      benchmarks compiled by clang (in three fifths of g++'s time) and linked
#      against that build's floors, module and programs (build-shipped),
#      and every unit test and the real clients run there (an
#      uninstrumented client cannot load an instrumented library);
#   4. bounded fuzz runs of the decoders, side by side (the sanitizer
#      build's objects of them, which carry the fuzzer's coverage, with the
#      rest of the g++ build's floors).
# Each phase prints "phase NAME: N s". VEMOX_FUZZ_SECONDS bounds each fuzz
# target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VEMOX_JOBS:-$(nproc)}"
# Three tests to a processor: most tests wait on processes, pcscd or a
# card, and on two cores the unit tests took 224 s so against 392 s one to a
# processor (the release tests 222 s against 413 s). VEMOX_TEST_JOBS
# overrides it.
test_jobs="${VEMOX_TEST_JOBS:-$((jobs * 3))}"
# This is where the developers and CI build: a warning fails the build here
# (VEMOX_WERROR follows CI), never in a user's.
export CI="${CI:-true}"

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

# The README's install commands as they stand, on a configuration made
# afresh (a folder that other options set up keeps only its generator), with
# ccache set up as scripts/setup.sh sets it. The generator changes nothing
# that is built; Ninja compiles the floors side by side where make finishes
# each floor before the next (on two cores the build took twice as long).
release_build() (
  if [ -f build/CMakeCache.txt ]; then
    CMAKE_GENERATOR="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' build/CMakeCache.txt)"
    rm build/CMakeCache.txt
  fi
  export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
  export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr >/dev/null && cmake --build build
)

# As "sudo cmake --install build" installs, into a staging folder: the files
# are where the README says, and the installed programs find the installed
# module.
staged_install() {
  local stage="$PWD/build/staged" root module file
  rm -rf "$stage"
  DESTDIR="$stage" cmake --install build >/dev/null
  module="/usr/lib/$(uname -m)-linux-gnu/pkcs11/vemox.so"
  for file in "$module" /usr/bin/vemox /usr/bin/vemox-mktoken /usr/share/p11-kit/modules/vemox.module; do
    [ -f "$stage$file" ] || { echo "install: no $file"; return 1; }
  done
  grep -qx "module: $module" "$stage/usr/share/p11-kit/modules/vemox.module" ||
    { echo "install: the p11-kit module file does not name $module"; return 1; }
  root="$(mktemp -d)"
  VEMOX_ROOT="$root" "$stage/usr/bin/vemox-mktoken" Staged >/dev/null &&
    VEMOX_ROOT="$root" "$stage/usr/bin/vemox-mktoken" --delete Staged >/dev/null ||
    { echo "install: the installed vemox-mktoken failed"; rm -rf "$root"; return 1; }
  rm -rf "$root"
}

phase() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  echo "phase $name: $((SECONDS - start)) s"
}

phase setup scripts/setup.sh --packages
# clang builds instrumented test code in half the time gcc takes.
# The fuzz targets' decoders are compiled here, with the fuzzer's coverage
# besides, and the fuzz runs link these objects.
phase "sanitizer build" scripts/setup.sh build-asan -DVEMOX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVEMOX_BENCH=OFF \
  -DVEMOX_FUZZ_COVERAGE=ON -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=1 phase "unit tests" tests_in build-asan -j "$test_jobs"
phase "thread sanitizer build" env VEMOX_TARGETS="vemox vemox_host vemox_mktoken vemox_stress vemox_send_stress vemox_monitor_stress" scripts/setup.sh build-tsan \
  -DVEMOX_TSAN=ON -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
phase "thread stress" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/tests/vemox-stress --seconds=5 build-tsan
# Protected, over each transport: the clear runs take no lock the protected
# ones do not, and the unit tests run all four.
send_stress() {
  build-tsan/tests/vemox-send-stress --protect build-tsan && build-tsan/tests/vemox-send-stress --net --protect build-tsan
}
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" phase "thread send stress" send_stress
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" phase "thread monitor stress" \
  build-tsan/tests/vemox-monitor-stress --seconds=5
phase "release build" release_build
phase install staged_install
phase "shipped test build" scripts/setup.sh build-shipped -DVEMOX_SHIPPED_BUILD="$PWD/build" -DVEMOX_TESTS=ON \
  -DVEMOX_BENCH=ON -DCMAKE_CXX_COMPILER=clang++
phase "release tests" tests_in build-shipped -j "$test_jobs"
phase fuzz env VEMOX_FUZZ_TOOLS_BUILD=build-shipped VEMOX_FUZZ_OBJECTS_BUILD=build-asan fuzz/run-fuzz.sh "${VEMOX_FUZZ_SECONDS:-30}"
