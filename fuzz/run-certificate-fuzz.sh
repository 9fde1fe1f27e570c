#!/bin/sh
# Builds the certificate decoder's libFuzzer target with clang and runs it for
# a bounded time over the committed seed corpus.
#   fuzz/run-certificate-fuzz.sh [seconds]     (default 60)
# VEMOX_FUZZ_BUILD names the folder for the objects, the binary and the inputs
# the run finds (default build-fuzz in the tree); only fuzz/corpus/certificate
# is committed.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${VEMOX_FUZZ_BUILD:-$root/build-fuzz}
cxx=${CLANGXX:-clang++}
jobs=$(nproc)
objects="$out/certificate-objects"
flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I $root/src"
# Only the decoders are instrumented; the rest of the library is built plainly
# and quickly, it is only there to link.
plain="-std=c++20 -O0 -I $root/src"

mkdir -p "$out/certificate-corpus" "$objects"
# A changed header may change any object: start over.
stamp="$objects/.stamp"
if [ -f "$stamp" ] && [ -n "$(find "$root/src" -name '*.h' -newer "$stamp" | head -n 1)" ]; then
  rm -f "$objects"/*.o
fi
touch "$stamp"
# The decoder reaches into most of the library (names, digests, the
# configuration behind placeholders), so every subsystem is compiled, as the
# unit tests link them: without the load-time entry and the host program. An
# object newer than its source is kept.
find "$root/src" -mindepth 2 -name '*.cpp' ! -path "$root/src/tools/*" ! -name Startup.cpp | sort |
while read -r source; do
  object="$objects/$(echo "${source#$root/src/}" | tr / _).o"
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ]; then echo "$source $object"; fi
done | xargs -r -n 2 -P "$jobs" sh -c '
  case "$0" in
    */src/pki/*) exec '"$cxx $flags"' -c "$0" -o "$1" ;;
    *) exec '"$cxx $plain"' -c "$0" -o "$1" ;;
  esac'

"$cxx" $flags -fsanitize=fuzzer "$root/fuzz/CertificateFuzz.cpp" "$objects"/*.o -ldl -lpthread \
  -o "$out/certificate-fuzz"

# New inputs go to the build folder; the seeds are read only.
exec "$out/certificate-fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/certificate-corpus" "$root/fuzz/corpus/certificate"
