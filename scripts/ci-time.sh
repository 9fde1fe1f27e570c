#!/usr/bin/env bash
# Times .ci/run the way CI meets it: a fresh clone of this repository's HEAD
# in a private folder (mode 0700, as Debian makes home folders) with nothing
# beside it, restricted to two cores, with an empty compiler cache. Prints
# the time of each phase and the total; the whole log is kept in
# build/ci-time.log.
#   scripts/ci-time.sh [cores]    (default 2)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-2}"
# In the home folder, as CI's checkout: the library takes a program below a
# folder named tmp or temp for an unsafe location, and tests of the service
# components expect a safe one.
work="$(mktemp -d "${HOME:-/root}/vemox-ci-XXXXXX")"
trap 'rm -rf "$work"' EXIT
git clone -q "$root" "$work/vemox"
mkdir -p "$root/build"
log="$root/build/ci-time.log"

start=$SECONDS
status=0
(cd "$work/vemox" && CCACHE_DIR="$work/ccache" taskset -c "0-$((cores - 1))" .ci/run) >"$log" 2>&1 || status=$?
total=$((SECONDS - start))

grep '^phase ' "$log" || true
echo "total: $total s ($((total / 60)) min $((total % 60)) s) on $cores cores from a cold cache, exit code $status"
[ "$status" -eq 0 ] || tail -40 "$log"
exit "$status"
