#!/usr/bin/env bash
# The floor check on the tree as it is (no problem), then on a copy with one
# include that reaches upward (the check must fail and name the include).
#   check-floors-test.sh <source-dir> <floor-table>
set -euo pipefail
source_dir="$1"
table="$2"
check="$source_dir/cmake/CheckFloors.cmake"

cmake -DSOURCE_DIR="$source_dir/src" -DTABLE="$table" -P "$check"

copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
cp -r "$source_dir/src" "$copy/src"
planted_in="core/Memory.cpp"
printf '#include "pkcs11/Session.h"\n' >> "$copy/src/$planted_in"
if output="$(cmake -DSOURCE_DIR="$copy/src" -DTABLE="$table" -P "$check" 2>&1)"; then
  echo "the floor check passed an upward include"
  exit 1
fi
grep -q "$planted_in: includes pkcs11/Session.h of floor pkcs11" <<<"$output" || {
  echo "the floor check failed without naming the planted include:"
  echo "$output"
  exit 1
}

# The Windows providers stand below the agent: a provider module that
# reaches up into it fails the check.
provider="winprov/csp/CspApi.cpp"
cp "$source_dir/src/core/Memory.cpp" "$copy/src/core/Memory.cpp"
printf '#include "agent/Taskbar.h"\n' >> "$copy/src/$provider"
if output="$(cmake -DSOURCE_DIR="$copy/src" -DTABLE="$table" -P "$check" 2>&1)"; then
  echo "the floor check passed a provider module that includes the agent"
  exit 1
fi
grep -q "$provider: includes agent/Taskbar.h of floor agent" <<<"$output" || {
  echo "the floor check failed without naming the provider's include:"
  echo "$output"
  exit 1
}
cp "$source_dir/src/$provider" "$copy/src/$provider"

# A file that no floor holds is reported too.
printf '#pragma once\n' > "$copy/src/core/Unlisted.h"
output="$(cmake -DSOURCE_DIR="$copy/src" -DTABLE="$table" -P "$check" 2>&1)" && exit 1
grep -q "core/Unlisted.h: in no floor" <<<"$output"
echo "floor check: passes the tree, fails the planted includes and the unlisted file"
