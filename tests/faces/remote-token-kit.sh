#!/usr/bin/env bash
# pkcs11-tool on vemox.so with a remote-token kit ("Library" of section
# "Service RTK"): the kit's tokens from slot 400 with their objects, a login
# through the kit (a security-officer login refused), RSA PKCS#1 and PSS and
# ECDSA signatures, OAEP decryption and ECDH derivation, each checked by
# OpenSSL; a kit that cannot be loaded brings no remote slot.
#
# Usage: remote-token-kit.sh BUILD_DIR KIT_LIBRARY
set -uo pipefail

build="${1:-}"
kit="${2:-}"
die() { echo "ERROR: $*" >&2; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
[ -f "$kit" ] || die "no kit library '$kit'"
for tool in pkcs11-tool openssl cmp; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
build="$(cd "$build" && pwd)"
module="$build/vemox.so"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-rtk-XXXXXX")" || die "mktemp"
trap '"$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"' EXIT
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home" "$root/kit"
export VEMOX_ROOT="$root" HOME="$root/home" VEMOX_TEST_KIT_DIR="$root/kit"
unset vemoxconfig

# The kit's keys and certificates.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$root/kit/rsa.key" 2>/dev/null || die "RSA key"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$root/kit/ec.key" 2>/dev/null || die "EC key"
for k in rsa ec; do
  openssl req -new -x509 -key "$root/kit/$k.key" -subj "/CN=kit $k" -days 2 -out "$root/kit/$k.crt" 2>/dev/null ||
    die "certificate"
  openssl pkey -in "$root/kit/$k.key" -pubout -out "$work/$k.pub" || die "public key"
done

configure() { printf '[PKCS11]\nSessionToken=0\n[Service RTK]\nLibrary=%s\n' "$1" >"$root/Vemox/vemox.cfg"; }
p11() { pkcs11-tool --module "$module" "$@"; }
failures=0
check() {
  local name="$1"
  shift
  if "$@" >"$work/$name.log" 2>&1; then
    echo "ok $name"
  else
    echo "FAIL $name"
    sed 's/^/  /' "$work/$name.log"
    failures=$((failures + 1))
  fi
}

rsa_id=4b30525341  # "K0RSA"
ec_id=4b304543     # "K0EC"
pin=1234

check_slots() {
  p11 -L >"$work/slots.txt" || return 1
  cat "$work/slots.txt"
  for id in 0x190 0x191 0x192 0x193; do grep -q "($id)" "$work/slots.txt" || return 1; done
  grep -A1 "(0x193)" "$work/slots.txt" | grep -q "Remote R3" || return 1
  grep -q "Kit Token 3" "$work/slots.txt"
}

check_objects() {
  p11 --slot 0x190 -O >"$work/objects.txt" || return 1
  cat "$work/objects.txt"
  [ "$(grep -c '^Certificate Object' "$work/objects.txt")" = 2 ] || return 1
  [ "$(grep -c '^Public Key Object' "$work/objects.txt")" = 2 ] || return 1
  p11 --slot 0x190 --read-object --type cert --id "$rsa_id" -o "$work/cert.der" || return 1
  openssl x509 -inform DER -in "$work/cert.der" -noout -subject | grep -q "kit rsa"
}

check_login() {
  # A security officer has no login on a kit token.
  ! p11 --slot 0x190 --login --login-type so --so-pin "$pin" -O >"$work/so.txt" 2>&1 || return 1
  grep -q "CKR_USER_TYPE_INVALID" "$work/so.txt" || { cat "$work/so.txt"; return 1; }
  ! p11 --slot 0x190 --login --pin 9999 -O >"$work/wrong.txt" 2>&1 || return 1
  grep -q "CKR_PIN_INCORRECT" "$work/wrong.txt" || { cat "$work/wrong.txt"; return 1; }
  p11 --slot 0x190 --login --pin "$pin" --list-objects --type privkey | grep -q "Private Key Object"
}

check_sign() {
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/data.sha256"
  p11 --slot 0x190 --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$rsa_id" \
    -i "$work/data.bin" -o "$work/rsa.sig" || return 1
  openssl dgst -sha256 -verify "$work/rsa.pub" -signature "$work/rsa.sig" "$work/data.bin" || return 1
  p11 --slot 0x190 --login --pin "$pin" --sign -m SHA256-RSA-PKCS-PSS --id "$rsa_id" \
    -i "$work/data.bin" -o "$work/pss.sig" || return 1
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -verify "$work/rsa.pub" \
    -signature "$work/pss.sig" "$work/data.bin" || return 1
  p11 --slot 0x190 --login --pin "$pin" --sign -m ECDSA --signature-format openssl --id "$ec_id" \
    -i "$work/data.sha256" -o "$work/ec.sig" || return 1
  openssl dgst -sha256 -verify "$work/ec.pub" -signature "$work/ec.sig" "$work/data.bin"
}

check_decrypt() {
  printf 'a secret for the kit' >"$work/plain.txt"
  openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pub" -pkeyopt rsa_padding_mode:oaep \
    -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in "$work/plain.txt" -out "$work/oaep.bin" || return 1
  p11 --slot 0x190 --login --pin "$pin" --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 \
    --id "$rsa_id" -i "$work/oaep.bin" -o "$work/oaep.out" || return 1
  cmp "$work/plain.txt" "$work/oaep.out"
}

check_derive() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/peer.key" 2>/dev/null || return 1
  openssl pkey -in "$work/peer.key" -pubout -outform DER -out "$work/peer.der" || return 1
  openssl pkeyutl -derive -inkey "$work/peer.key" -peerkey "$work/ec.pub" -out "$work/expected.bin" || return 1
  p11 --slot 0x190 --login --pin "$pin" --derive -m ECDH1-DERIVE --id "$ec_id" \
    -i "$work/peer.der" -o "$work/derived.bin" || return 1
  cmp "$work/expected.bin" "$work/derived.bin"
}

check_missing() {
  configure "$root/kit/none.so"
  p11 -L >"$work/none.txt" 2>&1 || true
  cat "$work/none.txt"
  ! grep -q "(0x19[0-3])" "$work/none.txt"
}

configure "$kit"
check slots check_slots
check objects check_objects
check login check_login
check sign check_sign
check decrypt check_decrypt
check derive check_derive
check missing check_missing
echo "remote-token kit: $failures failed"
[ "$failures" = 0 ]
