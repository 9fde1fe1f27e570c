#!/usr/bin/env bash
# The CryptoAPI-backed tokens as pkcs11-tool sees them on vemox.so, over the
# tests' provider registered under HKLM (by "vemox -registry import") in a
# private state root; its containers are made here by openssl. The token
# lists the containers' keys and certificates, refuses a wrong PIN, signs
# with SHA-256 RSA (openssl verifies), decrypts what openssl encrypted,
# generates a key pair in a new container and writes its certificate there
# or, with "ModeExternalCertificate", into the storage database, where a
# new process finds it; without "ModeAllContainers" only containers of the
# token's own name shape show; a provider call switched off fails cleanly
# and leaves the objects as they were. Without pkcs11-tool or openssl it
# fails.
#
# Usage: csp-e2e.sh BUILD_DIR TEST_CSP_LIBRARY
set -uo pipefail

build="${1:-}"
csp="${2:-}"
die() { echo "FAIL: $*" >&2; exit 1; }

command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
module="$build/vemox.so"
host="$build/vemox"
[ -f "$module" ] || die "no module $module"
[ -x "$host" ] || die "no program $host"
[ -f "$csp" ] || die "no provider $csp"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-csp-XXXXXX")" || die "mktemp"
trap '"$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"' EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
unset vemoxconfig
work="$root/work"
store="$root/testcsp"
mkdir -p "$HOME" "$root/Vemox" "$work" "$store/user"
printf '1234' >"$store/pin"

provider="Vemox Test Provider"
printf '[HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\%s]\nImage Path=%s\nType=dword:00000001\n' \
  "$provider" "$csp" >"$work/provider.reg"
"$host" -registry import "$work/provider.reg" >/dev/null 2>&1 || die "the provider could not be registered"
own="01040000-0203-2026-1219-163000000000"
{
  printf '[PKCS11]\nSessionToken=0\n[TokenCSP]\n'
  printf '1=Alpha;%s;Maker;0x80\n2=Beta;%s;Maker;0x84\n3=Gamma;%s;Maker;0\n' "$provider" "$provider" "$provider"
} >"$root/Vemox/vemox.cfg"

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# A container of the provider with an openssl key pair and certificate.
container() {
  local folder="$store/user/$(hex "$1")"
  mkdir -p "$folder"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$folder/key.pem" -subj "/CN=$1" -days 30 \
    -outform DER -out "$folder/cert" >/dev/null 2>&1 || die "openssl made no container '$1'"
}
container Left
container "$own"

p11() { timeout 120 pkcs11-tool --module "$module" "$@"; }
objects() { p11 --slot "$1" "${@:2}" -O 2>/dev/null; }
ids() { objects "$@" | sed -n 's/^ *ID: *//p' | sort -u | tr '\n' ' '; }
count() { objects "$@" | grep -c "Object;"; }
# The ids of the certificates, one a line (grep reads the whole listing).
certificate_ids() { objects "$@" | awk '/Certificate Object/ { c = 1 } c && /ID:/ { print $2; c = 0 }'; }

slots="$(p11 -L 2>/dev/null)"
grep -q "^Slot 0 (0x12c): Cryptographic Service Provider 0" <<<"$slots" || die "no slot 300"
grep -q "token label *: Alpha" <<<"$slots" || die "no token Alpha"
left="$(hex Left)"
listing="$(objects 300)"
grep -q "Public Key Object; RSA 2048 bits" <<<"$listing" || die "no public key of container Left"
grep -q "Certificate Object" <<<"$listing" || die "no certificate"
grep -q "Private Key Object" <<<"$listing" && die "a private key shows without a login"
[ "$(ids 300)" = "$(hex "$own") $left " ] || die "the containers' ids are '$(ids 300)'"
echo "listed the containers of '$provider'"

# The output of a call that is to fail.
failing() { p11 "$@" 2>&1 && echo "succeeded"; }
grep -q "CKR_PIN_INCORRECT" <<<"$(failing --slot 300 --login --pin 9999 -O)" || die "a wrong PIN was not refused"
grep -q "Private Key Object" <<<"$(objects 300 --login --pin 1234)" || die "no private key after the login"
echo "logged in"

head -c 1000 /dev/urandom >"$work/data"
p11 --slot 300 --login --pin 1234 --sign -m SHA256-RSA-PKCS --id "$left" -i "$work/data" -o "$work/sig" \
  >/dev/null 2>&1 || die "no signature"
openssl x509 -inform DER -in "$store/user/$left/cert" -pubkey -noout >"$work/left.pub"
openssl dgst -sha256 -verify "$work/left.pub" -signature "$work/sig" "$work/data" >/dev/null ||
  die "openssl does not verify the signature"
echo "signed"

printf 'the plain text' >"$work/plain"
openssl pkeyutl -encrypt -pubin -inkey "$work/left.pub" -in "$work/plain" -out "$work/cipher" || die "no cipher"
p11 --slot 300 --login --pin 1234 --decrypt -m RSA-PKCS --id "$left" -i "$work/cipher" -o "$work/decrypted" \
  >/dev/null 2>&1 || die "no decryption"
cmp -s "$work/plain" "$work/decrypted" || die "the decryption differs"
echo "decrypted"

# A key pair in a new container, then its certificate, signed by a CA of
# openssl's.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=Test CA" -days 30 \
  -out "$work/ca.pem" >/dev/null 2>&1 || die "no CA"
certify() {  # id-text slot
  local id
  id="$(hex "$1")"
  p11 --slot "$2" --login --pin 1234 --keypairgen --key-type rsa:2048 --id "$id" >/dev/null 2>&1 ||
    die "no key pair in container '$1'"
  [ -f "$store/user/$id/key.pem" ] || die "no container '$1' at the provider"
  p11 --slot "$2" --read-object --type pubkey --id "$id" -o "$work/$1.pub.der" >/dev/null 2>&1 ||
    die "no public key of '$1'"
  openssl pkey -pubin -inform DER -in "$work/$1.pub.der" -out "$work/$1.pub.pem" || die "bad public key of '$1'"
  openssl req -new -key "$work/ca.key" -subj "/CN=$1" -out "$work/$1.csr" >/dev/null 2>&1 &&
    openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
      -force_pubkey "$work/$1.pub.pem" -days 30 -outform DER -out "$work/$1.der" >/dev/null 2>&1 ||
    die "no certificate for '$1'"
  p11 --slot "$2" --login --pin 1234 --write-object "$work/$1.der" --type cert --id "$id" >/dev/null 2>&1 ||
    die "the certificate of '$1' was not written"
}
certify Fresh 300
cmp -s "$work/Fresh.der" "$store/user/$(hex Fresh)/cert" || die "the certificate is not in the container"
grep -qx "$(hex Fresh)" <<<"$(certificate_ids 300)" || die "the new certificate is not listed"
echo "generated a key pair and wrote its certificate"

certify Outside 301
[ -f "$store/user/$(hex Outside)/cert" ] && die "an external certificate went into the container"
grep -qx "$(hex Outside)" <<<"$(certificate_ids 301)" ||
  die "the external certificate is not listed after a restart"
grep -qx "$(hex Outside)" <<<"$(certificate_ids 300)" &&
  die "a token without the mode lists the external certificate"
echo "kept a certificate in the storage database"

[ "$(ids 302)" = "$(hex "$own") " ] || die "without ModeAllContainers the ids are '$(ids 302)'"
echo "listed only the token's own containers"

before="$(count 300 --login --pin 1234)"
printf 'CPSignHash\n' >"$store/fail"
signed="$(failing --slot 300 --login --pin 1234 --sign -m SHA256-RSA-PKCS --id "$left" -i "$work/data" -o "$work/sig2")"
grep -q "CKR_FUNCTION_FAILED" <<<"$signed" || die "a failing provider did not fail the signature cleanly"
printf 'DeleteKeyset\n' >"$store/fail"
p11 --slot 300 --login --pin 1234 --delete-object --type privkey --id "$left" >/dev/null 2>&1 &&
  die "a container that cannot be deleted was reported deleted"
rm -f "$store/fail"
[ "$(count 300 --login --pin 1234)" = "$before" ] || die "a failure changed the objects"
[ -f "$store/user/$left/key.pem" ] || die "a failure removed the container"
echo "provider failures are clean errors"
exit 0
