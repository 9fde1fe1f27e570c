#!/usr/bin/env bash
# "vemox -command" driven in tmux on the simulated PIV card (vemox-piv-sim
# behind a vpcd reader of the test pcscd): a login asked again after a
# wrong PIN, a PIN change whose wrong old PINs lock the PIN (" (PIN
# LOCKED)"), the unlock with the PUK, the PIN and PUK changes; pkcs11-tool
# confirms each new PIN, and the trace holds none of them.
#
# Usage: command-tool-piv.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: pin list (default: all).
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
e2e_checks=(pin list)
e2e_tools=(pkcs11-tool tmux timeout)
e2e_sim=vemox-piv-sim
e2e_name=command-piv
e2e_env=COMMAND_PIV
e2e_trace=1
# shellcheck source=../sim/e2e-common.sh
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
vemox="$build/vemox"
[ -x "$vemox" ] || die "missing $vemox"
socket="$root/tmux.sock"
stop_tmux() { tmux -S "$socket" kill-server 2>/dev/null; }
trap 'stop_tmux; e2e_cleanup' EXIT
# shellcheck source=tmux-drive.sh
. "$here/tmux-drive.sh"

slot=""
start_card() {
  start_sim "$@" || return 1
  insert_card || return 1
  wait_listed_token
  slot="$(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); print id; exit }' "$work/mine.txt")"
  grep -q "token label" "$work/mine.txt" && [ -n "$slot" ] || { cat "$work/slots.txt"; echo "no token in '$reader'"; return 1; }
}
# wait_refused NAME N: until the screen shows N refused logins (10 s at the
# most).
wait_refused() {
  for _ in $(seq 1 100); do
    [ "$(screen "$1" | grep -c "ERROR - Login failed")" -ge "$2" ] && return 0
    sleep 0.1
  done
}
pin_works() { p11 --slot "$slot" --login --pin "$1" -O >/dev/null 2>&1; }
# change WINDOW: old PIN then the same new value twice.
enter_new() {
  wait_for "$1" "Enter new PIN:" && line "$1" "$2" && wait_for "$1" "Confirm new PIN:" && line "$1" "$2"
}

check_pin() {
  start_card || return 1
  # A login: the wrong PIN is refused with its code name and asked again.
  start login -command pin -option login -slotid "$slot"
  wait_for login "Enter PIN:" && line login 000000 || return 1
  wait_for login "ERROR - Login failed: CKR_PIN_INCORRECT" || return 1
  sleep 0.3
  line login 123456
  wait_for login "INFO - Token logged on" && ended login 0 || return 1

  # Wrong old PINs until the PIN locks: the change ends with the code.
  start lock -command pin -option change -slotid "$slot"
  local try
  for try in 1 2 3 4 5; do
    wait_for lock "Enter old PIN:" || return 1
    line lock 99999$try
    wait_refused lock "$try"
    screen lock | grep -qF "CKR_PIN_LOCKED" && break
  done
  wait_for lock "ERROR - Login failed: CKR_PIN_LOCKED (PIN LOCKED)" || return 1
  ended lock 164 || return 1
  ! pin_works 123456 || { echo "the locked PIN still logs in"; return 1; }

  # The PUK unlocks it with a new PIN.
  start unlock -command pin -option unlock -mode puk -slotid "$slot"
  wait_for unlock "Enter PUK:" && line unlock 12345678 || return 1
  enter_new unlock 654321 || return 1
  wait_for unlock "INFO - Token PIN unlocked" && ended unlock 0 || return 1
  pin_works 654321 || { echo "pkcs11-tool cannot log in with the unlocked PIN"; return 1; }

  # A PIN change.
  start change -command pin -option change -slotid "$slot"
  wait_for change "Enter old PIN:" && line change 654321 || return 1
  enter_new change 111222 || return 1
  wait_for change "INFO - Token PIN changed" && ended change 0 || return 1
  pin_works 111222 || { echo "pkcs11-tool cannot log in with the new PIN"; return 1; }

  # The PUK changed, then the new PUK unlocks.
  start puk -command pin -option "change puk" -slotid "$slot"
  wait_for puk "Change PUK for" && wait_for puk "Enter old PUK:" && line puk 12345678 || return 1
  wait_for puk "Enter new PUK:" && line puk 87654321 && wait_for puk "Confirm new PUK:" && line puk 87654321 || return 1
  wait_for puk "INFO - Token PUK changed" && ended puk 0 || return 1
  start unlock2 -command pin -option unlock -mode puk -slotid "$slot"
  wait_for unlock2 "Enter PUK:" && line unlock2 87654321 || return 1
  enter_new unlock2 222333 || return 1
  wait_for unlock2 "INFO - Token PIN unlocked" && ended unlock2 0 || return 1
  pin_works 222333 || { echo "pkcs11-tool cannot log in after the unlock with the new PUK"; return 1; }
  local secret
  for secret in 999991 654321 111222 87654321 222333; do
    ! grep -qF -- "$secret" "$work/trace.txt" || { echo "the trace holds '$secret'"; return 1; }
  done
}

# The card's token view (hardware, its ATR, the session state) and its
# certificates with their key ids; the keys listed after a login
# that three wrong PINs lock: the private keys are skipped, the public keys
# still listed.
check_list() {
  start_card || return 1
  timeout 60 "$vemox" -command view -slotid "$slot" </dev/null >"$work/view.txt" 2>&1 || { cat "$work/view.txt"; return 1; }
  grep -qF "    Type:         Hardware" "$work/view.txt" && grep -qE '^    ATR:          3B' "$work/view.txt" &&
    grep -qE "^    Slot:         .* \($((slot))\)$" "$work/view.txt" && grep -qE '^    Status:       Closed \([0-9]+/[0-9]+\)$' "$work/view.txt" ||
    { echo "the token view:"; cat "$work/view.txt"; return 1; }
  timeout 60 "$vemox" -command list -option certificate -slotid "$slot" </dev/null >"$work/certs.txt" 2>&1 ||
    { cat "$work/certs.txt"; return 1; }
  grep -qF " Certificates" "$work/certs.txt" && grep -qE '^    \[00\] Label:       ' "$work/certs.txt" &&
    grep -qE '^         Key ID:      ' "$work/certs.txt" && grep -qE '^         Value:       MII' "$work/certs.txt" ||
    { echo "the certificate listing:"; cat "$work/certs.txt"; return 1; }
  start keys -command list -option key -slotid "$slot"
  local try
  for try in 1 2 3; do
    wait_for keys "Enter PIN:" || return 1
    line keys 00000$try
    wait_refused keys "$try"
  done
  wait_for keys "(PIN LOCKED)" && wait_for keys " Public Keys" || return 1
  ended keys 0 || return 1
  hides keys " Private Keys" || return 1
  screen keys | grep -qE '^    \[00\] Label:       ' || { echo "no public key listed"; return 1; }
}

echo "== console tool on the PIV card: vemox $module, pcscd $pcsc_dir"
run_checks "${checks[@]}"
