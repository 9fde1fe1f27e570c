#!/usr/bin/env bash
# "vemox -extern sso" as an outside single-sign-on product's installer and
# logon agent use it: "-set login" in one vemox process keeps a soft
# token's logon values in the cache of "vemox -service system", and
# "-send login" in another hands them to the tests' notification library,
# whose record of the UTF-16 fields reads back what was set. A braced GUID
# number meets its hex digits, "-slotid" meets the token's serial number,
# a logoff needs no token, a send without a cached password makes no call,
# failures exit 1 with one line on standard error, and no password shows in
# the trace or beside it.
#
# Usage: sso.sh BUILD_DIR NOTIFY_LIBRARY
set -uo pipefail

build="${1:-}"
library="${2:-}"
die() { echo "FAIL: $*" >&2; [ -z "${work:-}" ] || tail -20 "$work/trace.txt" >&2 2>/dev/null; exit 1; }
vemox="$build/vemox"
module="$build/vemox.so"
[ -x "$vemox" ] || die "no program $vemox"
[ -f "$library" ] || die "no library $library"
command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"

base="$(mktemp -d "${TMPDIR:-/tmp}/vemox-sso-XXXXXX")" || die "mktemp"
root="$base/root"
work="$root/work"
mkdir -p "$root/Vemox" "$root/home" "$work"
export VEMOX_ROOT="$root" HOME="$root/home"
unset vemoxconfig
# shellcheck source=../common/system-host.sh
. "$(dirname "$0")/../common/system-host.sh"
cleanup() {
  stop_host >/dev/null 2>&1
  "$build/tests/vemox-remove-locks" "$root" 2>/dev/null
  rm -rf "$base"
}
trap cleanup EXIT
# A shared prefix of its own: the service's cache must serve no other
# test's processes.
cat >"$root/Vemox/vemox.cfg" <<CFG
[Service]
SharedPrefix=vemox-sso-$$
CheckLocation=0
RunAsProcess=1
ActiveSystem=Cache
ActiveClient=2
[PKCS11]
SessionToken=0
[TokenVSC]
ComponentEnable=1
[Trace]
Path=$work/trace.txt
CFG
# The library's record lies apart from the trace folder, which must hold
# no password.
export VEMOX_SSO_RECORD="$base/record.txt"
record() { sed -n "s/^$1=//p" "$VEMOX_SSO_RECORD"; }
p11() {
  LD_PRELOAD="${VEMOX_SANITIZER_RUNTIME:-}" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout 60 pkcs11-tool --module "$module" "$@" 2>&1
}
# sso ARGS...: one vemox process; its error line in $work/err.txt, the exit
# code is the command's.
sso() { rm -f "$VEMOX_SSO_RECORD"; "$vemox" -extern sso "$@" 2>"$work/err.txt"; }
send_login() { sso -send login "$@" -library "$library" -function SsoNotifyLogon; }

start_host || die "the service host did not start"

# A soft token: its slot id and serial number as pkcs11-tool lists them.
slot="$("$build/vemox-mktoken" --module "$module" --pin-min 4 SsoToken)" || die "no soft token"
listing="$(p11 -L)"
serial="$(printf '%s\n' "$listing" | awk -v want="$(printf '0x%x' "$slot")" '
  /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
  /serial num/ && id == want { sub(/^[^:]*: */, ""); print; exit }')"
[ -n "$serial" ] || die "no serial number of slot $slot in: $listing"

# ---- set in one process, send by slot id in another ----
domain='EXAMPLE'
user='jörg.müller'
password='pässwörd-𝄞-42'
printf '%s\n' "$password" | sso -set login -number "$serial" -domain "$domain" -user "$user" -password - ||
  die "-set login failed: $(cat "$work/err.txt")"
send_login -slotid "$slot" -parameters 1,0x2,30 || die "-send login failed: $(cat "$work/err.txt")"
[ "$(record call)/$(record type)" = "logon/2" ] || die "record: $(cat "$VEMOX_SSO_RECORD")"
[ "$(record domain)" = "$domain" ] || die "domain '$(record domain)'"
[ "$(record user)" = "$user" ] || die "user '$(record user)'"
[ "$(record password)" = "$password" ] || die "password does not read back"
# Byte lengths of the UTF-16 texts, each maximum equal to its length.
[ "$(record domain.length)" = "14/14" ] || die "domain length $(record domain.length)"
[ "$(record user.length)" = "22/22" ] || die "user length $(record user.length)"
[ "$(record password.length)" = "28/28" ] || die "password length $(record password.length)"
[ "$(record shutdown)/$(record launch)/$(record timeout)" = "1/2/30" ] || die "numbers: $(cat "$VEMOX_SSO_RECORD")"
grep -qF "Helper - Password: $(printf '%s' "$password" | wc -c) bytes" "$work/trace.txt" ||
  die "no password length line"
grep -qF "Helper - User: '$user'" "$work/trace.txt" || die "no user line"
grep -qF "Helper - Send logon information ... OK" "$work/trace.txt" || die "no closing line"
echo "ok set in one process, sent by slot id from another"

# ---- a braced GUID number is its hex digits ----
guid='{01234567-89AB-CDEF-0123-456789ABCDEF}'
sso -set login -number "$guid" -password guid-secret-7 || die "GUID -set login: $(cat "$work/err.txt")"
send_login -number 67452301AB89EFCD0123456789ABCDEF || die "GUID send: $(cat "$work/err.txt")"
[ "$(record password)" = guid-secret-7 ] || die "GUID number: $(cat "$VEMOX_SSO_RECORD")"
# Only the password was given: domain and user are empty.
[ "$(record domain.length)/$(record user.length)" = "0/0/0/0" ] || die "empty texts: $(cat "$VEMOX_SSO_RECORD")"
send_login -number " $guid " || die "GUID send by GUID: $(cat "$work/err.txt")"
[ "$(record password)" = guid-secret-7 ] || die "GUID number by GUID"
echo "ok braced GUID number"

# ---- logoff: no token, missing numbers are 0 ----
sso -send logoff -library "$library" -function SsoNotifyLogoff -parameters 0x11 || die "logoff: $(cat "$work/err.txt")"
[ "$(record call)/$(record shutdown)/$(record timeout)" = "logoff/17/0" ] || die "logoff: $(cat "$VEMOX_SSO_RECORD")"
echo "ok logoff without token"

# ---- push login stores the whole command text under the number ----
sso -push login -slotid "$slot" -note pushed-text || die "-push login: $(cat "$work/err.txt")"
"$vemox" -cache get -name "$serial" -id 0x80000001 || die "-cache get failed"
grep -qF "Cache - Value $serial 0x80000001 -slotid $slot -note pushed-text" "$work/trace.txt" ||
  die "the pushed text was not stored"
echo "ok push login"

# ---- failures: exit 1, one line on standard error, no call ----
fails() {  # fails NAME TRACE-TEXT COMMAND-ARGS...
  local name="$1" traced="$2"
  shift 2
  : >"$work/trace.txt"
  sso "$@"
  local code=$?
  [ "$code" -eq 1 ] || die "$name: exit code $code"
  [ "$(wc -l <"$work/err.txt")" -eq 1 ] || die "$name: error output '$(cat "$work/err.txt")'"
  grep -q "^Command '-extern' failed" "$work/err.txt" || die "$name: error line '$(cat "$work/err.txt")'"
  [ -z "$traced" ] || grep -qF "$traced" "$work/trace.txt" || die "$name: no trace line '$traced'"
  echo "ok $name fails"
}
fails "no cached password" "Helper - No password cached for the token" \
  -send login -number NEVERSET -library "$library" -function SsoNotifyLogon
[ -e "$VEMOX_SSO_RECORD" ] && die "a call without password"
grep -qF "Helper - Send logon information" "$work/trace.txt" && die "a call line without password"
fails "no token number" "Helper - No token number" -send login -library "$library" -function SsoNotifyLogon
fails "slot without token" "Helper - No token in the slot" \
  -send login -slotid 4242 -library "$library" -function SsoNotifyLogon
fails "malformed GUID" "Helper - Malformed GUID text" -set login -number "{01234567-89AB-CDEF-0123}" -password x
fails "malformed number" "Helper - Malformed token number" -push login -number "$(printf 'a\001b')"
fails "missing password option" "" -set login -number "$serial"
fails "missing library" "Helper - Send logon information ... FAILED" \
  -send login -slotid "$slot" -library "$base/none.so" -function SsoNotifyLogon
fails "missing export" "Helper - Function 'NoSuchFunction' not found" \
  -send login -slotid "$slot" -library "$library" -function NoSuchFunction
VEMOX_SSO_ANSWER=1326 fails "error answer" "Helper - Failed to call logon notify (0x052E)" \
  -send login -slotid "$slot" -library "$library" -function SsoNotifyLogon
fails "unknown sub-command" "" -get login -number "$serial"
"$vemox" -extern other 2>/dev/null && die "-extern other succeeded"
echo "ok unknown -extern word fails"

# ---- a password on the command line is masked ----
sso -set login -number "$serial" -password cmdline-secret-93 || die "-set login: $(cat "$work/err.txt")"
grep -qF "********" "$work/trace.txt" || die "no masked command line"
send_login -slotid "$slot" || die "send: $(cat "$work/err.txt")"
[ "$(record password)" = cmdline-secret-93 ] || die "the command-line password was not stored"
echo "ok command-line password"

# No password anywhere in the trace folder, nor on standard error.
for secret in "$password" guid-secret-7 cmdline-secret-93; do
  ! grep -rqF "$secret" "$work" || die "a password shows in $(grep -rlF "$secret" "$work")"
done
! grep -qF "$password" "$work/host.out" || die "the host printed a password"
echo "all single-sign-on checks passed"
