#!/usr/bin/env bash
# The EstEID token through real components: the EstEID simulator
# (vemox-esteid-sim) behind a vpcd reader of the test pcscd, vemox.so as
# pkcs11-tool's module (the signatures of its keys are the card table's).
#
# Usage: esteid-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: slots keys hostile (default: all).
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
pin1="1234"
pin2="12345"

# ESTEID_KEEP=1 keeps the state root; ESTEID_TRACE=1 writes vemox's trace
# to work/trace.txt.
e2e_checks=(slots keys hostile)
e2e_tools=(pkcs11-tool openssl xxd timeout)
e2e_sim=vemox-esteid-sim
e2e_name=esteid-e2e
e2e_env=ESTEID
# shellcheck source=e2e-common.sh source-path=SCRIPTDIR/../sim
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
mkdir -p "$work/certs"

slot1=""
slot2=""
start_card() {
  start_sim --certs "$work/certs" || return 1
  insert_card || return 1
  wait_token_slots 2
  slot1="$(slot_labelled "(PIN1)")"
  slot2="$(slot_labelled "(PIN2)")"
  [ -n "$slot1" ] && [ -n "$slot2" ] || { p11 -L; echo "no PIN1 and PIN2 slots in '$reader'"; return 1; }
}

# The token is read-only, its serial number the holder's personal code.
check_slots() {
  start_card || return 1
  p11 -L >"$work/slots.txt" 2>&1 || { cat "$work/slots.txt"; return 1; }
  cat "$work/slots.txt"
  reader_part "$work/slots.txt" >"$work/mine.txt"
  grep -q "serial num *: 47101010033" "$work/mine.txt" || { echo "serial number is not the personal code"; return 1; }
  [ "$(grep -c "login required" "$work/mine.txt")" -eq 2 ] || { echo "not both slots need a login"; return 1; }
  grep -q "pin min/max *: 4/12" "$work/mine.txt" && grep -q "pin min/max *: 5/12" "$work/mine.txt" ||
    { echo "PIN lengths are not PIN1's and PIN2's"; return 1; }
  # Read-only: nothing is written to the card.
  printf 'x' >"$work/x.bin"
  if p11 --slot "$slot1" --login --pin "$pin1" --write-object "$work/x.bin" --type data --label x \
    >"$work/write.txt" 2>&1; then
    cat "$work/write.txt"; echo "a data object was written"; return 1
  fi
  cat "$work/write.txt"
}

count_private_keys() { grep -c "^Private Key Object" "$1"; }

# Each slot lists its certificate and, after login, its one private key,
# also when the objects are listed again in the same and a new process; a
# wrong PIN2 fails the login and costs a try.
check_keys() {
  start_card || return 1
  local round
  for round in 1 2; do
    p11 --slot "$slot1" --login --pin "$pin1" -O >"$work/pin1.txt" 2>&1 || { cat "$work/pin1.txt"; return 1; }
    p11 --slot "$slot2" --login --pin "$pin2" -O >"$work/pin2.txt" 2>&1 || { cat "$work/pin2.txt"; return 1; }
    cat "$work/pin1.txt" "$work/pin2.txt"
    grep -q "label: *Authentication" "$work/pin1.txt" || { echo "no authentication objects in the PIN1 slot"; return 1; }
    grep -q "label: *Signature" "$work/pin2.txt" || { echo "no signature objects in the PIN2 slot"; return 1; }
    [ "$(count_private_keys "$work/pin1.txt")" -eq 1 ] || { echo "PIN1 slot: not one private key (round $round)"; return 1; }
    [ "$(count_private_keys "$work/pin2.txt")" -eq 1 ] || { echo "PIN2 slot: not one private key (round $round)"; return 1; }
  done
  # Without login no private key is shown.
  p11 --slot "$slot1" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  [ "$(count_private_keys "$work/public.txt")" -eq 0 ] || { echo "a private key without login"; return 1; }
  # The certificate is the card's.
  p11 --slot "$slot1" --read-object --type cert --id 3f00eeeeaace -o "$work/auth.der" >/dev/null 2>&1 ||
    { echo "authentication certificate not read"; return 1; }
  cmp -s "$work/auth.der" "$work/certs/auth.der" || { echo "the certificate differs from the card's"; return 1; }
  # A wrong PIN2 fails the login and costs a try.
  if p11 --slot "$slot2" --login --pin 99999 -O >"$work/wrong.txt" 2>&1; then
    cat "$work/wrong.txt"; echo "a wrong PIN2 was accepted"; return 1
  fi
  simcmd tries 2 && [ "$sim_reply" = "ok 2" ] || { echo "PIN2 tries after a wrong PIN: $sim_reply"; return 1; }
}

# Hostile answers: the card leaves in the middle of a signature; the
# client fails cleanly.
check_hostile() {
  start_card || return 1
  head -c 100 /dev/urandom >"$work/data.bin"
  leave_during 88 p11 --slot "$slot1" --login --pin "$pin1" --sign --mechanism SHA256-RSA-PKCS --label Authentication \
    -i "$work/data.bin" -o "$work/gone.sig"
}

run_checks "${checks[@]}"
