#!/usr/bin/env bash
# The console token administration tool "vemox -command" driven in tmux as
# an administrator types at it (single keys, Enter, Escape, Ctrl-C, masked
# PINs), and its one-shot forms, on soft tokens of vemox.so and on SoftHSM2
# behind the external-library mode; pkcs11-tool confirms every change (the
# new PIN logs in, a created token is listed, a deleted one is gone, the
# counter bytes read back). No trace holds a PIN typed in.
#
# Usage: command-tool.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: menu policy select pin token init counter
#         mechanisms softhsm remote scs (default: all); each reported as "ok NAME" or "FAIL NAME".
# Exit code 0 when every check passed; 1 when one failed or tmux,
# pkcs11-tool or SoftHSM2 is missing.
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(menu policy select pin token init counter mechanisms softhsm remote scs)

die() { echo "ERROR: $*" >&2; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in tmux pkcs11-tool softhsm2-util xxd timeout curl openssl python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
vemox="$build/vemox"
module="$build/vemox.so"
softhsm_lib=/usr/lib/softhsm/libsofthsm2.so
for file in "$vemox" "$module" "$softhsm_lib"; do [ -f "$file" ] || die "missing $file"; done

base="$(mktemp -d "${TMPDIR:-/tmp}/vemox-command-XXXXXX")" || die "mktemp"
socket="$base/tmux.sock"
roots=()
cleanup() {
  ! declare -F stop_host >/dev/null || stop_host
  tmux -S "$socket" kill-server 2>/dev/null
  local r
  for r in "${roots[@]}"; do "$build/tests/vemox-remove-locks" "$r" 2>/dev/null; done
  if [ "${COMMAND_TOOL_KEEP:-0}" = 1 ]; then echo "kept: $base"; else rm -rf "$base"; fi
}
trap cleanup EXIT
unset vemoxconfig

# ---- a state root per check ----

# new_root NAME [CONFIG-LINES]: a private state root with soft tokens and a
# trace file, exported as VEMOX_ROOT; $work is its scratch folder.
new_root() {
  tm kill-server 2>/dev/null
  # A server of its own: a client that meets the last one still exiting on
  # the same socket fails with "server exited unexpectedly".
  socket="$base/$1.tmux.sock"
  root="$base/$1"
  work="$root/work"
  mkdir -p "$root/Vemox" "$root/home" "$work"
  roots+=("$root")
  export VEMOX_ROOT="$root" HOME="$root/home"
  {
    printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n'
    printf '[Trace]\nPath=%s\n' "$work/trace.txt"
    [ -z "${2:-}" ] || printf '%b' "$2"
  } >"$root/Vemox/vemox.cfg"
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
p11() { timeout 60 pkcs11-tool --module "$module" "$@"; }
# make_token LABEL [PIN]: a soft token whose PIN (its initialisation's) is
# set; its slot id goes to $slot.
make_token() {
  "$vemox" -token create -name "$1" -pin-min 4 >/dev/null 2>&1 || { echo "cannot create '$1'"; return 1; }
  slot_of "$1" || return 1
  [ -z "${2:-}" ] || p11 --slot "$slot" --init-token --so-pin "$2" --label "$1" >/dev/null 2>&1 ||
    { echo "cannot set the PIN of '$1'"; return 1; }
}
slot_of() {
  slot="$(p11 -L 2>/dev/null | awk -v want="$1" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
    /token label/ { sub(/^[^:]*: */, ""); if ($0 == want) { print id; exit } }')"
  [ -n "$slot" ] || { echo "pkcs11-tool lists no token '$1'"; return 1; }
}
pin_works() { p11 --slot "$slot" --login --pin "$1" -O >/dev/null 2>&1; }

# shellcheck source=tmux-drive.sh source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/tmux-drive.sh"
# shellcheck source=../common/system-host.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common/system-host.sh"

# ---- the checks ----

# One token is taken without a question, one key selects in the main menu,
# the menu comes back after the run and Escape ends the tool with 0; a
# closed input ends it too, and a slot that does not exist gives only the
# View heading and the slot's error.
check_menu() {
  new_root menu
  make_token single 4321 || return 1
  start menu -command
  wait_for menu "Select:" || return 1
  local entry
  for entry in "[0] Quit" "[1] System" "[2] View" "[3] List" "[4] Token" "[5] PIN" "[6] Utility"; do
    shows menu "$entry" || return 1
  done
  type_in menu 2
  wait_for menu "Label:        single" || return 1
  hides menu "Select token:" || return 1
  [ "$(screen menu | grep -c "Select:")" -ge 2 ] || wait_for menu "Quit    - Quit" || return 1
  sleep 0.3
  key menu Escape
  ended menu 0 || return 1
  timeout 30 "$vemox" -command </dev/null >"$work/closed.txt" 2>&1
  [ $? = 0 ] || { echo "a closed input did not end the menu with 0"; return 1; }
  timeout 30 "$vemox" -command view -slotid 777 </dev/null >"$work/missing.txt" 2>&1
  local rc=$?
  [ "$rc" = 3 ] || { echo "view of a missing slot gave $rc, not CKR_SLOT_ID_INVALID"; return 1; }
  grep -qF "Token Information" "$work/missing.txt" && ! grep -qF "Label:" "$work/missing.txt" ||
    { echo "view of a missing slot:"; cat "$work/missing.txt"; return 1; }
}

# NameDeny of Token and Utility hides both entries (the others renumbered)
# and "-command token" runs nothing and returns 0.
check_policy() {
  new_root policy '[CommandUtility]\nNameDeny=Token;Utility\n'
  make_token policy || return 1
  start policy -command
  wait_for policy "Select:" || return 1
  shows policy "[4] PIN     - Manage token credentials" || return 1
  hides policy "Token   - Manage token" || return 1
  hides policy "Utility - Utility commands" || return 1
  key policy Escape
  ended policy 0 || return 1
  timeout 30 "$vemox" -command token -option create -label never </dev/null >"$work/token.txt" 2>&1
  local rc=$?
  [ "$rc" = 0 ] || { echo "a denied one-shot option gave $rc"; return 1; }
  ! grep -qF "Manage token" "$work/token.txt" && ! slot_of never >/dev/null ||
    { echo "the denied option ran"; return 1; }
  grep -qF "CommandTool - Execute '[null]'" "$work/trace.txt" || { echo "no trace of the denied option"; return 1; }
}

# Eleven tokens: the key a selects entry 10 without Enter. Sixteen: the
# number 16 (Abort) takes two characters and ends the run without one.
check_select() {
  new_root select
  local i labels=()
  for i in $(seq -w 0 15); do labels+=("tok$i"); done
  for i in $(seq 0 10); do make_token "${labels[$i]}" || return 1; done
  start eleven -command view
  wait_for eleven "[11] Abort" || return 1
  type_in eleven a
  wait_for eleven "Label:        tok10" || return 1
  ended eleven 0 || return 1
  for i in $(seq 11 15); do make_token "${labels[$i]}" || return 1; done
  start sixteen -command view
  wait_for sixteen "[16] Abort" || return 1
  type_in sixteen 1
  sleep 0.5
  hides sixteen "Token Information" || return 1
  type_in sixteen 6
  ended sixteen 1 || return 1
  hides sixteen "Label:" || return 1
}

# A PIN change: a wrong old PIN is refused with CKR_PIN_INCORRECT and asked
# again, new values that differ with CKR_PINS_NOT_EQUAL; every typed PIN is
# echoed as '*'. Ctrl-C at a PIN prompt aborts the login (6); the quoted
# option "change sokey" asks for the SO-KEY; "change puk" selects 15.
check_pin() {
  new_root pin
  make_token pins 2468 || return 1
  start change -command pin -option change
  wait_for change "Enter old PIN:" || return 1
  line change 1111
  wait_for change "ERROR - Login failed: CKR_PIN_INCORRECT" || return 1
  [ "$(screen change | grep -c "Enter old PIN:")" -ge 1 ] || return 1
  sleep 0.3
  line change 2468
  wait_for change "Enter new PIN:" || return 1
  line change 8642
  wait_for change "Confirm new PIN:" || return 1
  line change 8643
  wait_for change "ERROR - New and confirm PIN not equal: CKR_PINS_NOT_EQUAL" || return 1
  sleep 0.3
  line change 8642
  sleep 0.3
  line change 8642
  wait_for change "INFO - Token PIN changed" || return 1
  shows change "   Enter old PIN:   ****" || return 1
  local secret
  for secret in 1111 2468 8642 8643; do hides change "$secret" || return 1; done
  ended change 0 || return 1
  pin_works 8642 || { echo "pkcs11-tool cannot log in with the new PIN"; return 1; }
  ! pin_works 2468 || { echo "the old PIN still logs in"; return 1; }

  start abort -command pin -option login
  wait_for abort "Enter PIN:" || return 1
  type_in abort 86
  key abort C-c
  ended abort 6 || return 1

  start sokey -command pin -option "change sokey" -slotid "$slot"
  wait_for sokey "Change SO-KEY for pins" || return 1
  wait_for sokey "Enter old SO-KEY:" || return 1
  key sokey Escape
  ended sokey 6 || return 1
  timeout 30 "$vemox" -command pin -option "change puk" -slotid "$slot" </dev/null >/dev/null 2>&1
  grep -qF "CommandTool - Option 15" "$work/trace.txt" || { echo "\"change puk\" did not select 15"; return 1; }
  trace_clean 1111 2468 8642 8643
}

# Create (the model taken without a question, a refused label asked again),
# an existing label shown instead of made, delete after YES: each as
# pkcs11-tool lists the tokens.
check_token() {
  new_root token
  start create -command token -option create
  wait_for create "Label:" || return 1
  line create "bad*label"
  wait_for create "ERROR - Label value not allowed" || return 1
  sleep 0.3
  line create made-here
  wait_for create "INFO - Token created" || return 1
  hides create "Select model:" || return 1
  ended create 0 || return 1
  slot_of made-here || return 1
  timeout 30 "$vemox" -command token -option create -label made-here </dev/null >"$work/again.txt" 2>&1
  local rc=$?
  [ "$rc" = 1 ] && grep -qF "INFO - Token already exist" "$work/again.txt" && grep -qF "Label:        made-here" "$work/again.txt" ||
    { echo "an existing label gave $rc:"; cat "$work/again.txt"; return 1; }
  start delete -command token -option delete -slotid "$slot"
  wait_for delete "Token will be deleted:" || return 1
  wait_for delete "[1] YES" || return 1
  type_in delete 1
  wait_for delete "INFO - Token deleted" || return 1
  ended delete 0 || return 1
  ! slot_of made-here >/dev/null || { echo "pkcs11-tool still lists the deleted token"; return 1; }
}

# Initialisation of a soft token without a PIN, with the SO key of the
# setting, after YES (NO changes nothing); the token's one PIN is then that
# key, and the trace does not hold it.
check_init() {
  new_root init '[CommandUtility]\nDefaultSoKey=86421357\n'
  make_token fresh || return 1
  start no -command token -option initialize -slotid "$slot"
  wait_for no "    SO-KEY  - 86421357" && wait_for no "[1] YES" || return 1
  type_in no 0
  ended no 0 || return 1
  hides no "Token initialized" || return 1
  ! pin_works 86421357 || { echo "NO initialised the token"; return 1; }
  start yes -command token -option initialize -slotid "$slot"
  wait_for yes "[1] YES" || return 1
  type_in yes 1
  wait_for yes "INFO - Token initialized" && ended yes 0 || return 1
  shows yes "    SO-KEY:       86421357" || return 1
  pin_works 86421357 || { echo "the initialised token does not take the SO key"; return 1; }
  trace_clean 86421357
}

# The soft token's 12-byte counter (02 04 counter 02 04 time) comes back
# with the counter one up and the time zero.
check_counter() {
  new_root counter
  make_token counted 1357 || return 1
  p11 --slot "$slot" --read-object --type data --label UpdateCount -o "$work/before.bin" >/dev/null 2>&1 ||
    { echo "pkcs11-tool cannot read the counter"; return 1; }
  local before after expected
  before="$(xxd -p "$work/before.bin" | tr -d '\n')"
  [ "${#before}" = 24 ] || { echo "the counter is '$before'"; return 1; }
  start counter -command token -option counter -slotid "$slot"
  wait_for counter "Enter PIN:" || return 1
  line counter 1357
  wait_for counter "INFO - Update counter successfully set" || return 1
  ended counter 0 || return 1
  p11 --slot "$slot" --read-object --type data --label UpdateCount -o "$work/after.bin" >/dev/null 2>&1 ||
    { echo "pkcs11-tool cannot read the counter back"; return 1; }
  after="$(xxd -p "$work/after.bin" | tr -d '\n')"
  expected="$(printf '0204%08x020400000000' $((16#${before:4:8} + 1)))"
  [ "$after" = "$expected" ] || { echo "counter $before became $after, not $expected"; return 1; }
  trace_clean 1357
}

# A soft token has software mechanisms only: one group, with key sizes.
check_mechanisms() {
  new_root mechanisms
  make_token mech || return 1
  timeout 30 "$vemox" -command token -option mechanisms -slotid "$slot" </dev/null >"$work/mech.txt" 2>&1 ||
    { echo "mechanisms failed"; cat "$work/mech.txt"; return 1; }
  grep -qE "^ Found [0-9]+ software mechanisms:" "$work/mech.txt" || { cat "$work/mech.txt"; return 1; }
  ! grep -qF "hardware mechanisms" "$work/mech.txt" || { echo "a hardware group"; return 1; }
  grep -qE "^    CKM_[A-Z0-9_]+ \([0-9]+(-[0-9]+)? bits\)$" "$work/mech.txt" || { echo "no key sizes"; return 1; }
  grep -qE "^    CKM_SHA256$" "$work/mech.txt" || { echo "no mechanism without sizes"; return 1; }
}

# The same PIN change on SoftHSM2 through the external-library mode.
check_softhsm() {
  new_root softhsm "[Service PKCS11]\nLibrary=$softhsm_lib\n"
  mkdir -p "$root/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$root/tokens" >"$root/softhsm2.conf"
  export SOFTHSM2_CONF="$root/softhsm2.conf"
  softhsm2-util --init-token --free --label hsm --so-pin 1234 --pin 5678 >/dev/null || { echo "softhsm2-util"; return 1; }
  start hsm -command pin -option change
  # SoftHSM2 offers a free slot beside the token.
  wait_for hsm "[0] hsm" || return 1
  type_in hsm 0
  wait_for hsm "Change PIN for hsm" || return 1
  wait_for hsm "Enter old PIN:" || return 1
  line hsm 5678
  wait_for hsm "Enter new PIN:" || return 1
  line hsm 7777
  sleep 0.3
  line hsm 7777
  wait_for hsm "INFO - Token PIN changed" || return 1
  ended hsm 0 || return 1
  timeout 60 pkcs11-tool --module "$softhsm_lib" --token-label hsm --login --pin 7777 -O >/dev/null 2>&1 ||
    { echo "SoftHSM2 does not take the new PIN"; return 1; }
  unset SOFTHSM2_CONF
  trace_clean 5678 7777
}

# In send mode to the service host: "Remote state" shows the tool's own
# connection, and the ping pong test over PKCS#11 comes back intact.
check_remote() {
  new_root remote
  # The build folder may lie under /tmp, which the location check would
  # take for unsafe.
  printf '[Service]\nSharedPrefix=vemox-command-%s\nActiveClient=4\nAllowLocal=0\nCheckLocation=0\n' "$$" \
    >>"$root/Vemox/vemox.cfg"
  printf 'RunAsProcess=1\nActiveSystem=PKCS11,Event\n' >>"$root/Vemox/vemox.cfg"
  start_host || return 1
  local result=0
  start state -command utility -option "remote state"
  wait_for state " Remote PKCS11" && wait_for state "    Sessions:    " && ended state 0 || result=1
  if [ "$result" = 0 ]; then
    local connections
    connections="$(screen state | sed -n 's/^    Connections: //p' | head -1)"
    [ "${connections:-0}" -ge 1 ] 2>/dev/null || { echo "remote connections '$connections'"; result=1; }
  fi
  if [ "$result" = 0 ]; then
    start ping -command utility -option "pingpong pkcs11"
    wait_for ping "INFO - Ping pong test successful" && ended ping 0 || result=1
  fi
  stop_host || result=1
  return "$result"
}

# "View SCS root CA" and "View SCS certificate" of the Utility menu show
# the CA and the server certificate that the running signing service made
# and serves (the same thumbprints as openssl reads from /ca.crt and
# /web.crt).
check_scs() {
  new_root scs
  local port secure
  port="$(free_port)"
  secure="$(free_port)"
  sed -i 's/^SessionToken=0$/SessionToken=1/' "$root/Vemox/vemox.cfg"
  printf '[Service]\nSharedPrefix=vemox-command-scs-%s\nAllowLocal=0\nCheckLocation=0\nRunAsProcess=1\n' "$$" \
    >>"$root/Vemox/vemox.cfg"
  printf 'ActiveSystem=SCS\n[Service SCS]\nConnect=127.0.0.1|%s,%s:secure\n' "$port" "$secure" >>"$root/Vemox/vemox.cfg"
  start_host || return 1
  local result=0 route up
  for route in ca web; do
    up=0
    for _ in $(seq 1 300); do
      curl -sf -o "$work/$route.der" "http://127.0.0.1:$port/$route.crt" && { up=1; break; }
      sleep 0.1
    done
    [ "$up" = 1 ] || { echo "the service serves no /$route.crt"; result=1; }
  done
  stop_host || result=1
  [ "$result" = 0 ] || return 1
  local ca web
  ca="$(openssl x509 -inform DER -in "$work/ca.der" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"
  web="$(openssl x509 -inform DER -in "$work/web.der" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"
  start rootca -command utility -option "scs root-ca"
  wait_for rootca "Vemox Local CA" && ended rootca 0 || return 1
  screen rootca | grep -qiF "Thumbprint:  $ca" || { echo "the root CA shown is not $ca"; screen rootca | tail -12; return 1; }
  start utility -command utility
  wait_for utility "View SCS certificate" || return 1
  local entry
  entry="$(screen utility | sed -n 's/.*\[\([0-9]*\)\] View SCS certificate.*/\1/p' | head -1)"
  type_in utility "$entry"
  wait_for utility "Vemox Signature Creation Service" || return 1
  wait_for utility "Thumbprint:" || return 1
  screen utility | grep -qiF "Thumbprint:  $web" || { echo "the certificate shown is not $web"; screen utility | tail -12; return 1; }
  key utility Escape
}

failed=0
for check in "${checks[@]}"; do
  declare -F "check_$check" >/dev/null || die "unknown check '$check'"
  if "check_$check"; then echo "ok $check"; else echo "FAIL $check"; failed=1; fi
done
[ "$failed" = 0 ] && echo "all ${#checks[@]} checks passed" || echo "some checks failed"
exit "$failed"
