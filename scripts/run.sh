#!/usr/bin/env bash
# Sets up and builds the library and the host executable, shows what was
# built and what the library exports, then runs the host with a harmless
# command: a configuration value set and read back through "-config", in
# a private state root, on the built-in configuration (no main file).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

echo "Built:"
ls -l build/vemox.so build/vemox
echo "Exports of vemox.so:"
exports="$(nm -D --defined-only build/vemox.so | awk '$2 ~ /^[TDBWV]$/ {print $3}' | sort)"
if [ -n "$exports" ]; then echo "$exports"; else echo "  (none yet)"; fi

demo="$(mktemp -d)"
trap 'rm -rf "$demo"' EXIT
export VEMOX_ROOT="$demo"
echo "Running: vemox -config set / get"
build/vemox -config set -path "$demo/demo.cfg" -section Demo -entry Greeting -value "Hello from vemox"
build/vemox -config get -path "$demo/demo.cfg" -section Demo -entry Greeting -value "$demo/greeting.txt"
echo "  [Demo] Greeting = $(cat "$demo/greeting.txt")"
echo "Running: vemox -token list (its handler comes with a later part)"
set +e
build/vemox -token list </dev/null
echo "  exit code $?"
