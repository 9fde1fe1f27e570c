#!/usr/bin/env bash
# vemox.so's Java face from a real Java program (Debian's OpenJDK): the
# class com.quenbridge.vemox.sdk.Interface loads the library, counts loads
# and releases, writes the trace to a file, lends four readers and no
# fifth, and lends a javax.smartcardio reader of the test pcscd that holds
# the simulated PIV card; vemox's own PC/SC path is kept off that reader,
# so every APDU of the signature passes through Java, and openssl checks
# the signature.
#
# Usage: java-interface.sh BUILD_DIR
set -uo pipefail

build="${1:-}"
die() { echo "ERROR: $*" >&2; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in javac java openssl xxd; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
module="$build/vemox.so"
sim="$build/vemox-piv-sim"
for file in "$module" "$sim"; do [ -f "$file" ] || die "missing $file"; done
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"
pcsclite="$(ldconfig -p | awk '/libpcsclite\.so\.1 / { print $NF; exit }')"
[ -n "$pcsclite" ] || die "libpcsclite.so.1 is not installed"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-java-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/home" "$root/classes" "$root/Vemox"
cleanup() {
  stop_sim
  "$build/tests/vemox-remove-locks" "$root" 2>/dev/null
  if [ "${JAVA_TRACE:-0}" = 1 ]; then echo "state root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
unset vemoxconfig
. "$here/../sim/sim-host.sh"

javac -d "$root/classes" "$here/java/com/quenbridge/vemox/sdk/Interface.java" "$here/java/InterfaceCheck.java" ||
  die "javac failed"

mkdir -p "$work/certs"
start_sim --certs "$work/certs" || die "the PIV simulator did not start"
simcmd insert || die "no card"
java_bin="$(readlink -f "$(command -v java)")"
# The Java program is a host program trusted at "full"; the card's reader
# is only the Java one.
cat >"$root/Vemox/vemox.cfg" <<CFG
[PKCS11]
SessionToken=0
[TokenVSC]
ComponentEnable=0
[SmartCard]
ComponentEnable=1
[SmartCardReader]
NameAllow=Java *
NameDeny=$reader
Detect=1
[Plugin]
ComponentEnable=1
[Plugin AllowApp]
1=$java_bin,full
CFG
# JAVA_TRACE=1 keeps the state root with the library's own trace.
if [ "${JAVA_TRACE:-0}" = 1 ]; then printf '[Trace]\nPath=%s\n' "$work/trace.txt" >>"$root/Vemox/vemox.cfg"; fi
cp "$root/Vemox/vemox.cfg" "$work/vemox.cfg"

status=0
# The reader passes the card's answers as they are: the card code asks for
# the rest of a long answer itself.
timeout 300 java -Dvemox.library="$module" -Dsun.security.smartcardio.library="$pcsclite" \
  -Dsun.security.smartcardio.t0GetResponse=false -Dsun.security.smartcardio.t1GetResponse=false \
  -cp "$root/classes" InterfaceCheck "$work" "$reader" "$work/certs/9c.der" 123456 | tee "$work/java.log" ||
  status=1
grep -q "^FAIL" "$work/java.log" && status=1
# The signature is attached: openssl takes the content out of it, and its
# signer is the card's certificate.
if [ -f "$work/java.p7s" ] &&
  openssl cms -verify -binary -inform DER -in "$work/java.p7s" -noverify -out "$work/content.txt" \
    -signer "$work/signer.pem" 2>"$work/verify.txt" && cmp -s "$work/content.txt" "$work/java.txt" &&
  [ "$(openssl x509 -in "$work/signer.pem" -outform DER | xxd -p)" = "$(xxd -p "$work/certs/9c.der")" ]; then
  echo "ok card-verify"
else
  cat "$work/verify.txt" 2>/dev/null
  echo "FAIL card-verify"
  status=1
fi
[ -s "$work/sim.err" ] && { echo "simulator errors:"; cat "$work/sim.err"; }
exit "$status"
