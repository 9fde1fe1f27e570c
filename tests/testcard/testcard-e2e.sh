#!/usr/bin/env bash
# The road of a smart-card slot through real components: the test card's
# simulator (vemox-testcard-sim) behind a vpcd reader of the test pcscd,
# vemox-testcard.so (the module with the test card family) as the module of
# pkcs11-tool, openssl verifying what the card signed, and
# vemox-testcard-wait waiting in C_WaitForSlotEvent.
#
# Usage: testcard-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: slots events wrongpin changepin sign hostile
#         latereader latenotify (default: all but the last two, which
#         restart the shared pcscd and must run alone). Each check has a card of its own, reported as
#         "ok NAME" or "FAIL NAME"; the run ends with a summary line.
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(slots events wrongpin changepin sign hostile)

user_pin="123456"
label="Vemox Test Card"
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data/testcard"
fixture="${VEMOX_PCSC_FIXTURE:-$here/../sim/pcscd-fixture.sh}"
# A DigestInfo of SHA-256 is this prefix and the digest.
digest_info_prefix="3031300d060960864801650304020105000420"

die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool openssl xxd timeout; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
module="$build/vemox-testcard.so"
sim="$build/vemox-testcard-sim"
waiter="$build/vemox-testcard-wait"
for file in "$module" "$sim" "$waiter"; do [ -x "$file" ] || [ -f "$file" ] || die "missing $file"; done
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-testcard-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home"
restore_pcscd=0
cleanup() {
  stop_sim
  if [ "$restore_pcscd" = 1 ]; then "$fixture" start "$pcsc_dir" >/dev/null 2>&1 || echo "pcscd not restored"; fi
  if [ "${TESTCARD_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else "$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"; fi
}
trap cleanup EXIT
# All emulated state lives under the private root.
export VEMOX_ROOT="$root"
export HOME="$root/home"
unset vemoxconfig

# ---- the simulator ----

. "$here/../sim/sim-host.sh"

# Smart cards in PC/SC readers, no soft tokens. The module sees only this
# test's reader(s): other tests' cards in the shared pcscd are not touched.
# "Detect" 1: one reader detection at start.
# write_config NAMEALLOW [PCSC-LINES]; TESTCARD_TRACE=1 writes the module's
# trace to work/trace.txt.
write_config() {
  printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n' \
    >"$root/Vemox/vemox.cfg"
  printf '[SmartCardReader PCSC]\nComponentEnable=1\n%b[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "${2:-}" "$1" \
    >>"$root/Vemox/vemox.cfg"
  if [ "${TESTCARD_TRACE:-0}" = 1 ]; then printf '[Trace]\nPath=%s\n' "$work/trace.txt" >>"$root/Vemox/vemox.cfg"; fi
}

p11() { timeout 60 pkcs11-tool --module "$module" "$@"; }

# The first slot of the reader that holds the test card's token, from
# "Slot N (0x..): NAME" lines of the list; empty when none does.
slot=""
find_token_slot() {
  slot="$(p11 -L 2>/dev/null | awk -v want="$reader" -v label="$label" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); line = $0; sub(/^[^:]*: */, "", line); mine = index(line, want) == 1 }
    mine && /token label/ { sub(/^[^:]*: */, ""); sub(/ +$/, ""); if ($0 == label) { print id; exit } }')"
  [ -n "$slot" ]
}
# Waits (up to the seconds) until the reader shows a token, or no longer.
wait_token() {
  local want=$1 seconds=${2:-20}
  for _ in $(seq 1 $((seconds * 2))); do
    if find_token_slot; then [ "$want" = present ] && return 0; else [ "$want" = absent ] && return 0; fi
    sleep 0.5
  done
  echo "the token did not become $want within $seconds s"
  return 1
}
token_flags() { p11 --slot "$slot" -T 2>/dev/null | awk -F': *' '/token flags/ { print $2 }'; }

insert_card() {
  simcmd insert || return 1
  wait_token present
}

# ---- the checks ----

# The reader's slots are there with and without the card; with it, the
# slot shows the test card's token.
check_slots() {
  start_sim || return 1
  write_config "$reader"
  p11 -L >"$work/empty.txt" 2>&1
  cat "$work/empty.txt"
  grep -q "^Slot .*: $reader" "$work/empty.txt" || { echo "no slot of '$reader'"; return 1; }
  find_token_slot && { echo "a token without a card"; return 1; }
  insert_card || return 1
  p11 -L >"$work/slots.txt" 2>&1
  cat "$work/slots.txt"
  local count
  count="$(grep -c "^Slot .*: $reader" "$work/slots.txt")"
  [ "$count" -ge 1 ] || return 1
  awk -v want="$reader" '/^Slot/ { mine = index($0, want) > 0 } mine' "$work/slots.txt" >"$work/mine.txt"
  grep -q "token label *: $label" "$work/mine.txt" || { echo "no token '$label'"; return 1; }
  grep -q "token model *: Test Card" "$work/mine.txt" || return 1
  grep -q "serial num *: 000420000000001" "$work/mine.txt" || { echo "not the card's serial number"; return 1; }
  grep -q "pin min/max *: 4/8" "$work/mine.txt" || return 1
  p11 --slot "$slot" -O | tee "$work/objects.txt" || return 1
  grep -q "Certificate Object" "$work/objects.txt" || return 1
  p11 --slot "$slot" --read-object --type cert --id 01 -o "$work/cert.der" || return 1
  cmp "$data/cert.der" "$work/cert.der" || return 1
  simcmd remove || return 1
  wait_token absent
}

# A waiting application wakes for the insertion and for the removal, each
# within a few polling periods.
check_events() {
  start_sim || return 1
  write_config "$reader"
  local state
  for state in present absent; do
    coproc WAIT { exec "$waiter" "$module" "$reader" "$state" 30; }
    local wait_pid=$WAIT_PID line=""
    read -r -t 60 -u "${WAIT[0]}" line
    [ "$line" = waiting ] || { echo "waiter: $line"; kill "$wait_pid" 2>/dev/null; return 1; }
    if [ "$state" = present ]; then simcmd insert || return 1; else simcmd remove || return 1; fi
    read -r -t 60 -u "${WAIT[0]}" line
    wait "$wait_pid" 2>/dev/null
    echo "waiter: $line"
    [[ "$line" == "event slot "*" $state after "*" ms" ]] || return 1
    local ms
    ms="$(printf '%s' "$line" | awk '{ print $(NF-1) }')"
    [ "$ms" -lt 3000 ] || { echo "the event came after $ms ms"; return 1; }
  done
}

# Wrong PINs count down on the card's own counter, and the token flags
# follow it; the right PIN resets it; three wrong ones lock the PIN.
check_wrongpin() {
  start_sim || return 1
  write_config "$reader"
  insert_card || return 1
  local flags
  flags="$(token_flags)"
  echo "flags: $flags"
  case "$flags" in *"count low"* | *"final"* | *locked*) echo "tries flags on a fresh card"; return 1 ;; esac
  local step wrong tries want
  for step in "0000 2 user PIN count low" "1111 1 final user PIN try"; do
    read -r wrong tries want <<<"$step"
    if p11 --slot "$slot" --login --pin "$wrong" -O >"$work/wrong.txt" 2>&1; then
      cat "$work/wrong.txt"
      echo "a wrong PIN was taken"
      return 1
    fi
    grep -q "CKR_PIN_INCORRECT" "$work/wrong.txt" || { cat "$work/wrong.txt"; return 1; }
    simcmd tries || return 1
    [ "$sim_reply" = "ok $tries" ] || { echo "card tries: $sim_reply, want $tries"; return 1; }
    flags="$(token_flags)"
    echo "flags after '$wrong': $flags"
    [[ "$flags" == *"$want"* ]] || { echo "no '$want'"; return 1; }
  done
  p11 --slot "$slot" --login --pin "$user_pin" -O >/dev/null || { echo "the right PIN failed"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 3" ] || { echo "card tries after the right PIN: $sim_reply"; return 1; }
  flags="$(token_flags)"
  echo "flags after the right PIN: $flags"
  case "$flags" in *"count low"* | *"final"* | *locked*) return 1 ;; esac
  for wrong in 0000 1111 2222; do p11 --slot "$slot" --login --pin "$wrong" -O >/dev/null 2>&1; done
  flags="$(token_flags)"
  echo "flags after three wrong PINs: $flags"
  [[ "$flags" == *"user PIN locked"* ]] || return 1
  p11 --slot "$slot" --login --pin "$user_pin" -O >"$work/locked.txt" 2>&1 && return 1
  grep -q "CKR_PIN_LOCKED" "$work/locked.txt" || { cat "$work/locked.txt"; return 1; }
}

# A PIN change goes to the card (CHANGE REFERENCE DATA): the new PIN logs
# in, the old one is refused by the card's own counter.
check_changepin() {
  start_sim || return 1
  write_config "$reader"
  insert_card || return 1
  local new_pin="87654321"
  p11 --slot "$slot" --login --pin "$user_pin" --change-pin --new-pin "$new_pin" || return 1
  p11 --slot "$slot" --login --pin "$new_pin" -O >/dev/null || { echo "the new PIN failed"; return 1; }
  if p11 --slot "$slot" --login --pin "$user_pin" -O >"$work/old.txt" 2>&1; then
    echo "the old PIN was taken"
    return 1
  fi
  grep -q "CKR_PIN_INCORRECT" "$work/old.txt" || { cat "$work/old.txt"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 2" ] || { echo "card tries: $sim_reply"; return 1; }
}

# The card signs a DigestInfo with its key (CKM_RSA_PKCS), and openssl
# verifies the signature with the card's certificate.
sign_once() {
  local out=$1
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m RSA-PKCS --id 01 -i "$work/digest-info.bin" -o "$out"
}
verify_signature() {
  openssl dgst -sha256 -verify "$work/pubkey.pem" -signature "$1" "$work/data.bin"
}
prepare_data() {
  head -c 1000 /dev/urandom >"$work/data.bin"
  { printf '%s' "$digest_info_prefix" | xxd -r -p; openssl dgst -sha256 -binary "$work/data.bin"; } >"$work/digest-info.bin"
  openssl x509 -inform DER -in "$data/cert.der" -pubkey -noout >"$work/pubkey.pem"
}

check_sign() {
  start_sim || return 1
  write_config "$reader"
  insert_card || return 1
  prepare_data || return 1
  p11 --slot "$slot" -M | tee "$work/mechanisms.txt"
  grep -q "RSA-PKCS" "$work/mechanisms.txt" || return 1
  sign_once "$work/rsa.sig" || return 1
  verify_signature "$work/rsa.sig" || return 1
  simcmd signatures && [ "$sim_reply" = "ok 1" ] || { echo "card signatures: $sim_reply"; return 1; }
  # A digest-and-sign mechanism, when the token offers one on this card.
  if grep -q "SHA256-RSA-PKCS[ ,]" "$work/mechanisms.txt"; then
    p11 --slot "$slot" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i "$work/data.bin" \
      -o "$work/sha256.sig" || return 1
    verify_signature "$work/sha256.sig" || return 1
  fi
  p11 --slot "$slot" --read-object --type pubkey --id 01 -o "$work/pub.der" || return 1
  openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/token-pub.pem" || return 1
  cmp <(openssl pkey -pubin -in "$work/token-pub.pem" -outform DER) <(openssl pkey -pubin -in "$work/pubkey.pem" -outform DER)
}

# A card that answers badly gets clean errors (no crash, no hang), and the
# slot works again afterwards.
check_hostile() {
  start_sim || return 1
  write_config "$reader"
  insert_card || return 1
  prepare_data || return 1
  local trap rc
  # Twice each: pkcs11-tool tries a failed signature once more in parts.
  # (No empty answer: vpcd takes an empty frame as no answer yet, and pcscd
  # waits for its own time-out of a minute.)
  local ins what
  for trap in "2A short" "2A long" "2A 6F00" "2A 1234" "22 6B00"; do
    read -r ins what <<<"$trap"
    simcmd trap "$ins" "$what" 2 || return 1
    sign_once "$work/bad.sig" >"$work/bad.txt" 2>&1
    rc=$?
    echo "trap $trap: exit $rc"
    [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/bad.txt"; echo "not a clean failure"; return 1; }
    sign_once "$work/good.sig" >/dev/null 2>&1 || { echo "no signature after trap $trap"; return 1; }
    verify_signature "$work/good.sig" >/dev/null || return 1
  done
  # Bad answers while the card is being detected.
  simcmd hostile short 3 || return 1
  p11 -L >"$work/detect.txt" 2>&1
  rc=$?
  [ "$rc" -lt 124 ] || { cat "$work/detect.txt"; return 1; }
  wait_token present || return 1
  # The card leaves in the middle of the signature.
  leave_during 2A sign_once "$work/bad.sig" || return 1
  insert_card || return 1
  sign_once "$work/good.sig" || return 1
  verify_signature "$work/good.sig"
}

# A reader that pcscd gets after the module's one reader detection (the
# budget "Detect" 1 is spent at the start) still gets its slots: pcscd is
# restarted with one more virtual reader while an application waits.
#   late_reader NAMEALLOW [PCSC-LINES]
late_reader() {
  local late_port late_name="Vemox Sim 4 00 00"
  if grep -q "	$late_name\$" "$pcsc_dir/readers"; then echo "the fixture has '$late_name' already"; return 1; fi
  write_config "$1" "${2:-}"
  reader="$late_name"
  coproc WAIT { exec "$waiter" "$module" "$late_name" present 90; }
  local wait_pid=$WAIT_PID line=""
  read -r -t 60 -u "${WAIT[0]}" line
  [ "$line" = waiting ] || { echo "waiter: $line"; kill "$wait_pid" 2>/dev/null; return 1; }
  restore_pcscd=1
  "$fixture" start "$pcsc_dir" 5 || return 1
  late_port="$(awk -F'\t' -v want="$late_name" '$2 == want { print $1 }' "$pcsc_dir/readers")"
  [ -n "$late_port" ] || { echo "no port of '$late_name'"; return 1; }
  start_sim --port "$late_port" || return 1
  simcmd insert || return 1
  read -r -t 120 -u "${WAIT[0]}" line
  wait "$wait_pid" 2>/dev/null
  echo "waiter: $line"
  [[ "$line" == "event slot "*" present after "* ]] || return 1
  # A new process sees it too, with its token.
  wait_token present || return 1
  stop_sim
  "$fixture" start "$pcsc_dir" || return 1
  restore_pcscd=0
}

# A reader of the module goes when pcscd restarts, which opens reader
# detection again.
check_latereader() { late_reader "Vemox Sim 0 00 00;Vemox Sim 4 00 00"; }

# With no reader of its own, the module hears of the new one from pcscd's
# plug-and-play notification.
check_latenotify() { late_reader "Vemox Sim 4 00 00" 'ModeForceNotification=1\n'; }

# ---- the run ----

echo "== test card end to end: module $module, pcscd $pcsc_dir"
run_checks "${checks[@]}"
