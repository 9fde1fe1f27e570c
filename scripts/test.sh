#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, bounded fuzz runs
# of the DER and certificate decoders, then the same tests under the address and
# undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

fuzz/run-der-fuzz.sh "${VEMOX_FUZZ_SECONDS:-60}"
fuzz/run-certificate-fuzz.sh "${VEMOX_FUZZ_SECONDS:-60}"

scripts/setup.sh build-asan -DVEMOX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
