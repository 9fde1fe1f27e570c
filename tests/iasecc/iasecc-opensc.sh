#!/usr/bin/env bash
# OpenSC's iasecc driver reads the simulated IAS ECC card (Gemalto ATR)
# through the test pcscd: the PKCS#15 application's certificates.
#   tests/iasecc/iasecc-opensc.sh BUILD
# Exit 77 skips (OpenSC or the test pcscd missing).
set -uo pipefail
build="${1:-}"
skip() { echo "SKIP: $*"; exit 77; }
die() { echo "ERROR: $*" >&2; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs15-tool opensc-tool timeout; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
here="$(cd "$(dirname "$0")" && pwd)"
sim="$build/vemox-iasecc-sim"
[ -f "$sim" ] || die "missing $sim"
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || skip "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vemox-iasecc-XXXXXX")" || die "mktemp"
export HOME="$work" OPENSC_CONF="$work/opensc.conf"
. "$here/../sim/sim-host.sh"
trap 'stop_sim; rm -rf "$work"' EXIT

start_sim || exit 1
{
  echo 'app default {'
  echo '  card_drivers = iasecc;'
  echo '  framework pkcs15 { use_file_caching = no; }'
  opensc_reader_filter
  echo '}'
} >"$OPENSC_CONF"
simcmd insert || exit 1
for _ in $(seq 1 40); do
  timeout 20 opensc-tool --reader "$reader" --atr >/dev/null 2>&1 && break
  sleep 0.5
done
timeout 20 opensc-tool --reader "$reader" --name | tee "$work/name.txt"
timeout 60 pkcs15-tool --reader "$reader" --list-certificates | tee "$work/certs.txt"
grep -q 'X.509 Certificate' "$work/certs.txt" || { echo "OpenSC lists no certificate"; exit 1; }
echo "OpenSC's iasecc driver lists $(grep -c 'X.509 Certificate' "$work/certs.txt") certificates"
