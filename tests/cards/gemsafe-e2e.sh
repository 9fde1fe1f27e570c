#!/usr/bin/env bash
# The GemSAFE token through real components: the GemSAFE simulator
# (vemox-gemsafe-sim) behind a vpcd reader of the test pcscd, taken by the
# Gemplus card family for its ATR, vemox.so as pkcs11-tool's module (the
# signature of its key is the card table's, tests/sim/card-e2e.sh).
#
# Usage: gemsafe-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: token login public hostile (default: all).
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
pin="123456"
serial="9F7F2A4041424344"

# GEMSAFE_KEEP=1 keeps the state root; GEMSAFE_TRACE=1 writes vemox's trace
# to work/trace.txt. The card's ATR is one that SetCOS Xpresso cards share
# (the same maker's platform): the administrator's ATR assignment names the
# card for vemox.
e2e_checks=(token login public hostile)
e2e_tools=(pkcs11-tool openssl timeout)
e2e_sim=vemox-gemsafe-sim
e2e_name=gemsafe-e2e
e2e_env=GEMSAFE
# shellcheck source=e2e-common.sh source-path=SCRIPTDIR/../sim
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
config_extra() { printf '[ATR]\n1=3B7D96000080318065B0831148C883009000,GemXpresso\n'; }

slot=""
# Starts the simulator (its options follow) and waits for the token.
start_card() {
  start_sim --cert "$work/cert.der" "$@" || return 1
  insert_card || return 1
  wait_listed_token
  slot="$(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); print id; exit }' "$work/mine.txt")"
  grep -q "token label" "$work/mine.txt" && [ -n "$slot" ] || { cat "$work/slots.txt"; echo "no token in '$reader'"; return 1; }
}

# The token carries the card's label and serial number, lists its
# certificate as the card holds it but no private key without login, and
# is read-only.
check_token() {
  start_card || return 1
  grep -q "token label *: GemSAFE Sim" "$work/mine.txt" || { echo "token label is not the card's"; return 1; }
  grep -q "serial num *: $serial" "$work/mine.txt" || { echo "serial number is not the card's"; return 1; }
  grep -q "login required" "$work/mine.txt" || { echo "the token needs no login"; return 1; }
  p11 --slot "$slot" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  cat "$work/public.txt"
  [ "$(count_of "Certificate Object" "$work/public.txt")" -eq 1 ] || { echo "not one certificate"; return 1; }
  grep -q "label: *DS key" "$work/public.txt" || { echo "the certificate's label is not the card's"; return 1; }
  [ "$(count_of "Private Key Object" "$work/public.txt")" -eq 0 ] || { echo "a private key without login"; return 1; }
  p11 --slot "$slot" --read-object --type cert --id 45 -o "$work/read.der" >/dev/null 2>&1 ||
    { echo "certificate 45 not read"; return 1; }
  cmp -s "$work/read.der" "$work/cert.der" || { echo "the certificate differs from the card's"; return 1; }
  printf 'x' >"$work/x.bin"
  if p11 --slot "$slot" --login --pin "$pin" --write-object "$work/x.bin" --type data --label x \
    >"$work/write.txt" 2>&1; then
    cat "$work/write.txt"; echo "a data object was written"; return 1
  fi
  cat "$work/write.txt"
  if p11 --slot "$slot" --login --pin "$pin" --delete-object --type cert --id 45 >"$work/delete.txt" 2>&1; then
    cat "$work/delete.txt"; echo "the certificate was deleted"; return 1
  fi
  p11 --slot "$slot" -O >"$work/again.txt" 2>&1 || { cat "$work/again.txt"; return 1; }
  [ "$(count_of "Certificate Object" "$work/again.txt")" -eq 1 ] || { echo "the certificate went away"; return 1; }
}

# The key of the private list shows after login only; a wrong PIN costs a
# try and shows nothing, the right one restores the counter.
check_login() {
  start_card || return 1
  if p11 --slot "$slot" --login --pin 654321 -O >"$work/wrong.txt" 2>&1; then
    cat "$work/wrong.txt"; echo "a wrong PIN was accepted"; return 1
  fi
  simcmd tries && [ "$sim_reply" = "ok 2" ] || { echo "tries after a wrong PIN: $sim_reply"; return 1; }
  local round
  for round in 1 2; do
    p11 --slot "$slot" --login --pin "$pin" -O >"$work/private.txt" 2>&1 || { cat "$work/private.txt"; return 1; }
    cat "$work/private.txt"
    [ "$(count_of "Private Key Object" "$work/private.txt")" -eq 1 ] ||
      { echo "not one private key after login (round $round)"; return 1; }
    [ "$(count_of "Certificate Object" "$work/private.txt")" -eq 1 ] ||
      { echo "not one certificate after login (round $round)"; return 1; }
  done
  grep -A8 "^Private Key Object" "$work/private.txt" | grep -q "ID: *45" || { echo "the key is not the certificate's"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 3" ] || { echo "tries after the right PIN: $sim_reply"; return 1; }
}

# A key of the public list shows without login.
check_public() {
  start_card --public-key || return 1
  p11 --slot "$slot" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  cat "$work/public.txt"
  [ "$(count_of "Private Key Object" "$work/public.txt")" -eq 1 ] || { echo "the public-list key is not shown"; return 1; }
}

# Hostile answers to the reads and the PIN, and the card leaving in the
# middle of a login: each client ends cleanly (no crash, no hang), no
# private key shows from a failed login, and the next client lists the
# token again.
check_hostile() {
  start_card || return 1
  local trap ins what count rc
  for trap in "B0 short 2" "B0 long 2" "B0 6F00 2" "A4 6A82 3" "CA long 2" "20 short 1" "20 6F00 1"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    p11 --slot "$slot" --login --pin "$pin" -O >"$work/trap.txt" 2>&1
    rc=$?
    echo "trap $trap: exit $rc"
    [ "$rc" -lt 124 ] || { cat "$work/trap.txt"; echo "the client hung or crashed"; return 1; }
    # A trap that met the PIN-tries query leaves the login itself to succeed.
    if [ "$ins" = 20 ] && [ "$rc" -ne 0 ] && [ "$(count_of "Private Key Object" "$work/trap.txt")" -ne 0 ]; then
      cat "$work/trap.txt"; echo "a private key after a failed login"; return 1
    fi
    p11 --slot "$slot" -O >"$work/after.txt" 2>&1 || { cat "$work/after.txt"; echo "no listing after trap $trap"; return 1; }
    [ "$(count_of "Certificate Object" "$work/after.txt")" -eq 1 ] ||
      { cat "$work/after.txt"; echo "no certificate after trap $trap"; return 1; }
  done
  leave_during 20 p11 --slot "$slot" --login --pin "$pin" -O || return 1
  if [ "$(count_of "Private Key Object" "$work/gone.txt")" -ne 0 ]; then
    cat "$work/gone.txt"; echo "a private key from a card that left"; return 1
  fi
}

run_checks "${checks[@]}"
