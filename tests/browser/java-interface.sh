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
for tool in javac java openssl; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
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
  rm -rf "$root"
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
[Plugin AllowApp]
1=$java_bin,full
CFG
cp "$root/Vemox/vemox.cfg" "$work/vemox.cfg"

status=0
timeout 300 java -Dvemox.library="$module" -Dsun.security.smartcardio.library="$pcsclite" \
  -cp "$root/classes" InterfaceCheck "$work" "$reader" "$work/certs/9c.der" 123456 | tee "$work/java.log" ||
  status=1
grep -q "^FAIL" "$work/java.log" && status=1
if [ -f "$work/java.p7s" ]; then
  openssl x509 -inform DER -in "$work/certs/9c.der" -out "$work/9c.pem" &&
    openssl cms -verify -binary -inform DER -in "$work/java.p7s" -content "$work/java.txt" -noverify \
      -certfile "$work/9c.pem" -out /dev/null 2>"$work/verify.txt" ||
    openssl cms -verify -binary -inform DER -in "$work/java.p7s" -noverify -certfile "$work/9c.pem" \
      -out "$work/content.txt" 2>>"$work/verify.txt" || { cat "$work/verify.txt"; echo "FAIL card-verify"; status=1; }
  [ "$status" -ne 0 ] || echo "ok card-verify"
else
  echo "FAIL card-verify: no signature"
  status=1
fi
[ -s "$work/sim.err" ] && { echo "simulator errors:"; cat "$work/sim.err"; }
exit "$status"
