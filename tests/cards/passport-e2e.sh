#!/usr/bin/env bash
# The ePassport token through real components: the passport simulator
# (vemox-passport-sim) behind a vpcd reader of the test pcscd, vemox.so as
# pkcs11-tool's module.
#
# Usage: passport-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: token hostile (default: all).
# Exit code 0 when every check passed, 1 when one failed, 77 when a client
# or the test pcscd is missing (the test is skipped).
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(token hostile)
here="$(cd "$(dirname "$0")" && pwd)"
# Parts of the specimen's machine readable zone that must never show.
secrets=(ERIKSSON L898902C3 7408122)

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
module="$build/vemox.so"
sim="$build/vemox-passport-sim"
for file in "$module" "$sim"; do [ -f "$file" ] || die "missing $file"; done
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || skip "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-passport-e2e-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home"
cleanup() {
  stop_sim
  if [ "${PASSPORT_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
unset vemoxconfig

. "$here/../sim/sim-host.sh"

# vemox sees only this check's reader; the chip's ATR is named "ePassport",
# discovery tries the passport kind after PKCS#15; the detail trace goes to
# work/trace.txt.
write_config() {
  printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\nProfileOrder=PKCS#15,Passport\n' \
    >"$root/Vemox/vemox.cfg"
  printf '[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "$reader" \
    >>"$root/Vemox/vemox.cfg"
  printf '[ATR]\n1=%s,ePassport\n' "$atr" >>"$root/Vemox/vemox.cfg"
  printf '[Trace]\nPath=%s\n' "$work/trace.txt" >>"$root/Vemox/vemox.cfg"
}

p11() { timeout 60 pkcs11-tool --module "$module" "$@"; }

atr=""
slot=""
start_card() {
  start_sim || return 1
  simcmd atr || return 1
  atr="${sim_reply#ok }"
  write_config
  simcmd insert || return 1
  for _ in $(seq 1 40); do
    p11 -L >"$work/slots.txt" 2>&1
    awk -v want="$reader" '/^Slot/ { mine = index($0, want) > 0 } mine' "$work/slots.txt" >"$work/mine.txt"
    grep -q "token label" "$work/mine.txt" && break
    sleep 0.5
  done
  cat "$work/mine.txt"
  slot="$(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); print id; exit }' "$work/mine.txt")"
  grep -q "token label" "$work/mine.txt" && [ -n "$slot" ] || { cat "$work/slots.txt"; echo "no token in '$reader'"; return 1; }
}

no_secrets_in() {
  local file=$1 secret
  for secret in "${secrets[@]}"; do
    if grep -q "$secret" "$file"; then echo "'$secret' shows in $file"; return 1; fi
  done
}

# The token carries the passport's fixed texts, is read-only, shows
# nothing of the chip's files without login, takes no object, and the trace
# holds no part of the machine readable zone.
check_token() {
  start_card || return 1
  grep -q "serial num *: 111112222233333" "$work/mine.txt" || { echo "serial number is not the passport's"; return 1; }
  grep -q "token label *: ePassport" "$work/mine.txt" || { echo "token label is not the passport's"; return 1; }
  p11 --slot "$slot" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  cat "$work/public.txt"
  if grep -q "^Data object" "$work/public.txt"; then echo "a data object without login"; return 1; fi
  no_secrets_in "$work/public.txt" || return 1
  printf 'x' >"$work/x.bin"
  if p11 --slot "$slot" --write-object "$work/x.bin" --type data --label x >"$work/write.txt" 2>&1; then
    cat "$work/write.txt"; echo "a data object was written"; return 1
  fi
  cat "$work/write.txt"
  [ -s "$work/trace.txt" ] || { echo "no trace was written"; return 1; }
  no_secrets_in "$work/trace.txt" || return 1
}

# The passport leaves at the first file selection of its detection; the
# client neither hangs nor crashes, and nothing of the chip shows.
check_hostile() {
  start_sim || return 1
  simcmd atr || return 1
  atr="${sim_reply#ok }"
  write_config
  simcmd trap A4 disconnect || return 1
  simcmd insert || return 1
  sleep 2
  p11 -L >"$work/gone.txt" 2>&1
  local rc=$?
  echo "listing after the card left: exit $rc"
  cat "$work/gone.txt"
  [ "$rc" -lt 124 ] || return 1
  p11 -O >>"$work/gone.txt" 2>&1
  rc=$?
  [ "$rc" -lt 124 ] || { echo "objects listing hung or crashed: exit $rc"; return 1; }
  no_secrets_in "$work/gone.txt" || return 1
  [ ! -f "$work/trace.txt" ] || no_secrets_in "$work/trace.txt"
}

run_checks "${checks[@]}"
