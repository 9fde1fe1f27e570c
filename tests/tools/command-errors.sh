#!/usr/bin/env bash
# The vemox program as a script drives it, in a private state root: unknown
# command words and subcommands, missing options and a wrong PIN each exit
# with a code other than 0 and say so in one line on standard error (none on
# standard output), a result beyond 8 bits exits with 255 while the line
# gives its value, and the token that pkcs11-tool lists afterwards holds
# what it held before. What succeeds says nothing. Without pkcs11-tool or
# openssl it fails.
#
# Usage: command-errors.sh BUILD_DIR
set -uo pipefail

build="${1:-}"
die() { echo "FAIL: $*" >&2; exit 1; }

command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
module="$build/vemox.so"
vemox="$build/vemox"
[ -f "$module" ] || die "no module $module"
[ -x "$vemox" ] || die "no program $vemox"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-errors-XXXXXX")" || die "mktemp"
trap 'rm -rf "$root"' EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
mkdir -p "$HOME" "$root/Vemox" "$root/work"
unset vemoxconfig
printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n' >"$root/Vemox/vemox.cfg"
work="$root/work"
label="errors-$$"
pin=246813
pass=pfx-pass

# Runs vemox; its exit code in rc, what it wrote in out and err.
run() {
  "$vemox" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}
silent() { # words...
  run "$@"
  [ "$rc" -eq 0 ] || die "'$*' gave $rc: $err"
  [ -z "$out$err" ] || die "'$*' succeeded but wrote: $out$err"
}
fails() { # code line words...
  local code=$1 line=$2
  shift 2
  run "$@"
  [ "$rc" -eq "$code" ] || die "'$*' gave $rc, not $code ($err)"
  [ -z "$out" ] || die "'$*' wrote on standard output: $out"
  [ "$(wc -l <"$work/err")" -eq 1 ] || die "'$*' wrote not one line: $err"
  [ "$err" = "$line" ] || die "'$*' said '$err', not '$line'"
  echo "$* -> $rc: $err"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/k.pem" -out "$work/c.pem" \
  -subj "/CN=Errors" -days 30 -addext basicConstraints=critical,CA:FALSE 2>/dev/null || die "certificate"
openssl pkcs12 -export -inkey "$work/k.pem" -in "$work/c.pem" -passout "pass:$pass" -out "$work/x.p12" ||
  die "pkcs12"

silent -token create -name "$label" -pin-min 4
silent -token init -name "$label" -sokey "$pin" -profile-name "$label"
silent -token import -name "$label" -pin "$pin" -password "$pass" -file "$work/x.p12"
objects() { pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin" -O 2>/dev/null; }
before="$(objects)"
[ -n "$before" ] || die "pkcs11-tool lists nothing on '$label'"

token_failed="Command '-token' failed: CKR_FUNCTION_FAILED (0x6)"
fails 87 "Unknown command '-foo'." -foo
fails 87 "Command '-token' needs more words (as '-token')." -token
fails 87 "Unknown subcommand 'stdio2' of '-plugin'." -plugin stdio2
fails 6 "$token_failed: unknown subcommand 'bogus'." -token bogus -name "$label"
fails 1 "Command '-config' failed: ERROR_INVALID_FUNCTION (0x1): unknown subcommand 'sortx'." -config sortx
fails 6 "$token_failed: import needs -pin or -sokey, -password and -file." \
  -token import -name "$label" -pin "$pin" -password "$pass"
fails 6 "$token_failed: import needs -pin or -sokey, -password and -file." \
  -token import -name "$label" -password "$pass" -file "$work/x.p12"
fails 6 "$token_failed: the file cannot be read." \
  -token import -name "$label" -pin "$pin" -password "$pass" -file "$work/none.p12"
fails 6 "$token_failed: create needs -name." -token create
fails 6 "$token_failed: no such token." -token delete -name "nowhere-$$"
fails 160 "Command '-token' failed: CKR_PIN_INCORRECT (0xA0)." \
  -token import -name "$label" -pin 000000 -password "$pass" -file "$work/x.p12"
fails 160 "Command '-login' failed: CKR_PIN_INCORRECT (0xA0)." -login -slot "$label" -pin 000000
fails 19 "Command '-token' failed: CKR_ATTRIBUTE_VALUE_INVALID (0x13)." \
  -token import -name "$label" -pin "$pin" -password wrong -file "$work/x.p12"
[ "$(objects)" = "$before" ] || die "the failed commands changed the token"
# A fresh token has no PIN: CKR_USER_PIN_NOT_INITIALIZED does not fit 8 bits.
silent -token create -name "fresh-$$" -pin-min 4
fails 255 "Command '-login' failed: CKR_USER_PIN_NOT_INITIALIZED (0x102)." -login -slot "fresh-$$" -pin "$pin"
silent -token delete -name "fresh-$$"
silent -token delete -name "$label"
echo "every failure said so in one line; the token stayed as it was"
