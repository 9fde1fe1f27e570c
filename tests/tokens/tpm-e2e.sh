#!/usr/bin/env bash
# The TPM virtual smart card token as pkcs11-tool sees it on vemox.so: the
# card is made by "vemox -tpm" through the manager stand-in, its reader is a
# vpcd reader of the test pcscd (vemox-tpmvsc-sim) recorded in the device
# map, and the tests' minidriver keeps the card. The token shows in slot 91;
# a wrong PIN counts down; the security officer logs in with the
# administration key; RSA-2048 and P-256 key pairs are generated, an RSA key
# imported with its certificate, a public and a private data object
# written; signatures and decryptions (PKCS#1 and OAEP) and an ECDSA
# signature agree with openssl, an ECDH derivation is refused cleanly;
# the PIN changes; a reset empties the card; a minidriver function switched off fails cleanly;
# "REMOVE" with a wrong key leaves the card and with the right one destroys
# it. Another process sees each change through the card's cache file; a
# blocked PIN is unblocked by the administration key's answer to a card
# challenge; a card made with a PIN policy refuses PINs outside it. Without
# pkcs11-tool or openssl it fails.
#
# Usage: tpm-e2e.sh BUILD_DIR TEST_MINIDRIVER
set -uo pipefail

build="${1:-}"
minidriver="${2:-}"
die() { echo "FAIL: $*" >&2; exit 1; }

command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
module="$build/vemox.so"
host="$build/vemox"
sim="$build/vemox-tpmvsc-sim"
[ -f "$module" ] || die "no module $module"
[ -x "$host" ] || die "no program $host"
[ -x "$sim" ] || die "no simulator $sim"
[ -f "$minidriver" ] || die "no minidriver $minidriver"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-tpm-XXXXXX")" || die "mktemp"
work="$root/work"
export VEMOX_ROOT="$root"
export HOME="$root/home"
unset vemoxconfig
mkdir -p "$HOME" "$root/Vemox" "$work"
# shellcheck source=../sim/sim-host.sh
. "$(dirname "$0")/../sim/sim-host.sh"
trap 'stop_sim; "$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"' EXIT

printf '[PKCS11]\nSessionToken=0\n[TokenTPM]\nLoadFromPCSC=1\nUseChallengeResponse=1:8\n' >"$root/Vemox/vemox.cfg"
[ -n "${TPM_TRACE:-}" ] && printf '[Trace]\nPath=%s\n' "$TPM_TRACE" >>"$root/Vemox/vemox.cfg"
printf '[HKLM\\SYSTEM\\CurrentControlSet\\Services\\TPMVSC]\nCardModule=%s\n' "$minidriver" >"$work/md.reg"
"$host" -registry import "$work/md.reg" >/dev/null 2>&1 || die "the minidriver could not be registered"

b64() { printf '%s' "$1" | base64 -w0; }
admin_hex="0102030405060708090A0B0C0D0E0F101112131415161718"
admin_b64="$(printf '%s' "$admin_hex" | xxd -r -p | base64 -w0)"
instance="$("$host" -tpm -name Alpha -sokey "$admin_b64" -pin "$(b64 123456)" 2>"$work/tpm.err")" ||
  die "vemox -tpm made no card: $(cat "$work/tpm.err")"
[ "$instance" = 'ROOT\SMARTCARDREADER\0000' ] || die "the new instance is '$instance'"
card="$root/tpmvsc/0"
[ -f "$card/instance" ] || die "the manager kept no instance"
atr="$(sed -n 's/^atr=//p' "$card/instance")"
echo "created instance $instance"

start_sim || die "no reader"
simcmd atr "$atr" || die "the ATR was refused"
simcmd device "$instance" "$reader" || die "no device entry"
simcmd insert || die "the card did not go in"

p11() { timeout 120 pkcs11-tool --module "$module" "$@"; }
failing() { p11 "$@" 2>&1 && echo "succeeded"; }
slots=""
for _ in $(seq 1 40); do
  slots="$(p11 -L 2>/dev/null)"
  grep -q "(0x5b)" <<<"$slots" && break
  sleep 0.5
done
grep -qF "(0x5b): $reader" <<<"$slots" || die "no slot 91: $slots"
grep -q "token label *: Alpha" <<<"$slots" || die "no token Alpha: $slots"
echo "slot 91 holds Alpha"

# A process of its own that stays: it sees what the others change.
client="$build/vemox-tpm-client"
[ -x "$client" ] || die "no client $client"
# (bash warns of the simulator's coprocess still running; both keep theirs.)
exec 3>&2 2>/dev/null
coproc WATCH { exec "$client" "$module" 91 watch 2>>"$work/watch.err"; }
exec 2>&3 3>&-
# One request to the watching process; its answer without the first word.
watch_ask() {
  echo "$*" >&"${WATCH[1]}"
  local line
  read -r -t 60 -u "${WATCH[0]}" line || die "the watching process gave no answer"
  printf '%s' "${line#* }"
}
watch_count() { watch_ask count; }
before="$(watch_count)"

# A wrong PIN counts down on the card.
grep -q "CKR_PIN_INCORRECT" <<<"$(failing --slot 91 --login --pin 000000 -O)" || die "a wrong PIN was not refused"
grep -q "^tries=2$" "$card/state" || die "the card did not count the wrong PIN"
# The token's flags show the count: two tries left is "count low"
# (0x10000), one the final try (0x20000).
[ "$(watch_ask login 000001)" = A0 ] || die "the watching process's wrong PIN was not refused"
flags=$((16#$(watch_ask flags)))
(( (flags & 0x30000) == 0x20000 )) || die "the flags after the second wrong PIN are $(printf '%X' "$flags")"
[ "$(watch_ask login 123456)" = 0 ] || die "the watching process's right PIN was refused"
flags=$((16#$(watch_ask flags)))
(( (flags & 0x70000) == 0 )) || die "the flags after the right PIN are $(printf '%X' "$flags")"
before="$(watch_count)"
p11 --slot 91 --login --pin 123456 -O >/dev/null 2>&1 || die "the right PIN was refused"
grep -q "^tries=3$" "$card/state" || die "the right PIN did not reset the count"
echo "user login"

# The security officer is the card's administration key.
p11 --slot 91 --login --login-type so --so-pin "0x$admin_hex" -O >/dev/null 2>&1 || die "the SO login failed"
grep -q "CKR_PIN_INCORRECT" <<<"$(failing --slot 91 --login --login-type so --so-pin "0x$(printf '%048d' 1)" -O)" ||
  die "a wrong administration key was not refused"
grep -q "CKR_PIN_INVALID\|CKR_PIN_LEN_RANGE" <<<"$(failing --slot 91 --login --login-type so --so-pin 0x0102 -O)" ||
  die "a short administration key was not refused"
echo "security officer login"

user=(--slot 91 --login --pin 123456)
p11 "${user[@]}" --keypairgen --key-type rsa:2048 --id 41 >/dev/null 2>"$work/gen.err" ||
  die "no RSA key pair: $(cat "$work/gen.err")"
p11 "${user[@]}" --keypairgen --key-type EC:prime256v1 --id 42 >/dev/null 2>"$work/gen.err" ||
  die "no P-256 key pair: $(cat "$work/gen.err")"
openssl genrsa -out "$work/imported.pem" 2048 >/dev/null 2>&1 || die "openssl made no key"
openssl pkey -in "$work/imported.pem" -outform DER -out "$work/imported.der" || die "no DER key"
p11 "${user[@]}" --write-object "$work/imported.der" --type privkey --id 43 >/dev/null 2>"$work/imp.err" ||
  die "the RSA key was not imported: $(cat "$work/imp.err")"
for curve in prime256v1 secp521r1; do
  openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:$curve" -outform DER -out "$work/$curve.der" 2>/dev/null ||
    die "openssl made no $curve key"
  p11 "${user[@]}" --write-object "$work/$curve.der" --type privkey --id "$(printf '%s' "$curve" | od -An -tx1 | tr -d ' \n' | cut -c1-8)" \
    >/dev/null 2>"$work/imp.err" || die "the $curve key was not imported: $(cat "$work/imp.err")"
done
openssl req -x509 -key "$work/imported.pem" -subj "/CN=Imported" -days 30 -outform DER -out "$work/cert.der" ||
  die "no certificate"
p11 "${user[@]}" --write-object "$work/cert.der" --type cert --id 43 >/dev/null 2>"$work/cert.err" ||
  die "the certificate was not written: $(cat "$work/cert.err")"
printf 'public value' >"$work/public.txt"
printf 'private value' >"$work/private.txt"
p11 "${user[@]}" --write-object "$work/public.txt" --type data --label pub --application-label app >/dev/null 2>&1 ||
  die "no public data object"
p11 "${user[@]}" --write-object "$work/private.txt" --type data --label priv --application-label app --private \
  >/dev/null 2>&1 || die "no private data object"
listing="$(p11 --slot 91 -O 2>/dev/null)"
grep -q "Public Key Object; RSA 2048 bits" <<<"$listing" || die "no RSA public key: $listing"
grep -q "Public Key Object; EC" <<<"$listing" || die "no EC public key: $listing"
grep -q "Certificate Object" <<<"$listing" || die "no certificate: $listing"
grep -q "label:.*pub" <<<"$listing" || die "no public data object: $listing"
grep -q "label:.*priv" <<<"$listing" && die "the private data object shows without a login"
grep -q "Private Key Object" <<<"$listing" && die "a private key shows without a login"
private="$(p11 "${user[@]}" -O 2>/dev/null)"
grep -q "label:.*priv" <<<"$private" || die "no private data object after the login: $private"
[ "$(grep -c "Private Key Object" <<<"$private")" = 5 ] || die "not five private keys: $private"
after="$(watch_count)"
[ "$after" -gt "$before" ] || die "the other process still sees $after objects (before: $before)"
echo "keys, certificate and data objects written, seen by another process"

openssl pkey -in "$work/imported.pem" -pubout -out "$work/imported.pub" || die "no public key"
head -c 1000 /dev/urandom >"$work/data"
p11 "${user[@]}" --sign -m SHA256-RSA-PKCS --id 43 -i "$work/data" -o "$work/sig" >/dev/null 2>&1 ||
  die "no signature"
openssl dgst -sha256 -verify "$work/imported.pub" -signature "$work/sig" "$work/data" >/dev/null ||
  die "openssl does not verify the signature"
p11 --slot 91 --read-object --type pubkey --id 41 -o "$work/gen.pub.der" >/dev/null 2>&1 || die "no generated public key"
openssl pkey -pubin -inform DER -in "$work/gen.pub.der" -out "$work/gen.pub" || die "the public key does not parse"
p11 "${user[@]}" --sign -m SHA256-RSA-PKCS --id 41 -i "$work/data" -o "$work/sig2" >/dev/null 2>&1 ||
  die "no signature with the generated key"
openssl dgst -sha256 -verify "$work/gen.pub" -signature "$work/sig2" "$work/data" >/dev/null ||
  die "openssl does not verify the generated key's signature"
# pkcs11-tool leaves CKA_DERIVE unset, so its P-256 keys are agreement
# keys that do not sign; a key made with CKA_DERIVE false signs (ECDSA),
# verified by openssl with the public key of its CKA_EC_POINT.
grep -q "CKR_KEY_FUNCTION_NOT_PERMITTED" <<<"$(failing "${user[@]}" --sign -m ECDSA-SHA256 --id 42 -i "$work/data" -o "$work/x")" ||
  die "the agreement key signed"
"$client" "$module" 91 ecdsa 123456 "$work/data" "$work" 2>"$work/ec.err" || die "no ECDSA signature: $(cat "$work/ec.err")"
openssl dgst -sha256 -verify "$work/ecdsa.pub" -keyform DER -signature "$work/ecdsa.sig" "$work/data" >/dev/null ||
  die "openssl does not verify the ECDSA signature"
# The card's minidriver gives no key agreement: an ECDH derivation with the
# card's agreement key is refused cleanly and the token goes on serving.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$work/peer.pem" 2>/dev/null || die "no peer key"
openssl pkey -in "$work/peer.pem" -pubout -outform DER -out "$work/peer.pub.der" || die "no peer public key"
derived="$(failing "${user[@]}" --derive -m ECDH1-DERIVE --id 42 -i "$work/peer.pub.der" -o "$work/secret")"
grep -q "succeeded" <<<"$derived" && die "an ECDH derivation without the card's agreement succeeded"
grep -q "CKR_" <<<"$derived" || die "the ECDH derivation failed without an error: $derived"
p11 "${user[@]}" --sign -m SHA256-RSA-PKCS --id 43 -i "$work/data" -o "$work/sig4" >/dev/null 2>&1 ||
  die "no signature after the refused derivation"
listing="$(p11 --slot 91 -O 2>/dev/null)"
echo "signed"

printf 'the plain text' >"$work/plain"
openssl pkeyutl -encrypt -pubin -inkey "$work/imported.pub" -in "$work/plain" -out "$work/cipher" || die "no cipher"
p11 "${user[@]}" --decrypt -m RSA-PKCS --id 43 -i "$work/cipher" -o "$work/decrypted" >/dev/null 2>&1 ||
  die "no decryption"
cmp -s "$work/plain" "$work/decrypted" || die "the decryption differs"
openssl pkeyutl -encrypt -pubin -inkey "$work/gen.pub" -in "$work/plain" -out "$work/oaep" \
  -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 || die "no OAEP cipher"
p11 "${user[@]}" --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 41 -i "$work/oaep" \
  -o "$work/decrypted2" >/dev/null 2>"$work/oaep.err" || die "no OAEP decryption: $(cat "$work/oaep.err")"
cmp -s "$work/plain" "$work/decrypted2" || die "the OAEP decryption differs"
echo "decrypted"

# A minidriver function switched off fails cleanly and leaves the card.
printf 'CardSignData' >"$card/fail"
grep -q "CKR_FUNCTION_FAILED\|CKR_GENERAL_ERROR" <<<"$(failing "${user[@]}" --sign -m SHA256-RSA-PKCS --id 43 \
  -i "$work/data" -o "$work/sig3")" || die "a failing minidriver did not fail the signature"
printf 'CardCreateContainer' >"$card/fail"
grep -q "CKR_FUNCTION_FAILED\|CKR_GENERAL_ERROR" <<<"$(failing "${user[@]}" --keypairgen --key-type rsa:2048 --id 44)" ||
  die "a failing minidriver did not fail the key generation"
rm -f "$card/fail"
[ "$(p11 --slot 91 -O 2>/dev/null | grep -c "Public Key Object")" = "$(grep -c "Public Key Object" <<<"$listing")" ] ||
  die "a failed key generation left an object"
p11 "${user[@]}" --sign -m SHA256-RSA-PKCS --id 43 -i "$work/data" -o "$work/sig3" >/dev/null 2>&1 ||
  die "no signature after the failure"
echo "minidriver failure"

p11 --slot 91 --login --pin 123456 --change-pin --new-pin 24682468 >/dev/null 2>&1 || die "the PIN did not change"
p11 --slot 91 --login --pin 24682468 -O >/dev/null 2>&1 || die "the new PIN was refused"
echo "PIN changed"

for _ in 1 2 3; do p11 --slot 91 --login --pin 000000 -O >/dev/null 2>&1; done
grep -q "CKR_PIN_LOCKED" <<<"$(failing --slot 91 --login --pin 24682468 -O)" || die "the PIN did not block"
"$client" "$module" 91 unblock "$admin_hex" 13571357 2>"$work/unblock.err" ||
  die "no unblock: $(cat "$work/unblock.err")"
p11 --slot 91 --login --pin 13571357 -O >/dev/null 2>&1 || die "the unblocked PIN was refused"
"$client" "$module" 91 unblock "$(printf '%048d' 5)" 11112222 2>/dev/null && die "a wrong key's answer unblocked"
echo "PIN unblocked by challenge-response"

# A reset needs the user's PIN: a wrong one leaves everything; the right one
# deletes every key, certificate and data object from the card.
"$client" "$module" 91 reset 99999999 2>"$work/reset.err" && die "a reset with a wrong PIN succeeded"
grep -q "0xA0" "$work/reset.err" || die "a reset with a wrong PIN: $(cat "$work/reset.err")"
p11 --slot 91 --login --pin 13571357 -O 2>/dev/null | grep -q "Private Key Object" || die "a refused reset lost the keys"
"$client" "$module" 91 reset 13571357 2>"$work/reset.err" || die "no reset: $(cat "$work/reset.err")"
left="$(p11 --slot 91 --login --pin 13571357 -O 2>/dev/null)"
grep -q "Private Key Object\|Public Key Object\|Certificate Object\|label:.*pub\|label:.*priv" <<<"$left" &&
  die "the reset left objects: $left"
[ -f "$card/files/mscp/cmapfile" ] || die "the card has no container map"
[ "$(tr -d '\0' <"$card/files/mscp/cmapfile" 2>/dev/null | wc -c)" = 0 ] || die "the reset left container records"
echo "reset"

# REMOVE with a wrong key leaves the card; with the card's key it goes.
failing --slot 91 --init-token --label REMOVE --so-pin "0x$(printf '%048d' 7)" >"$work/remove.txt"
grep -q "succeeded" "$work/remove.txt" && die "REMOVE with a wrong key succeeded"
[ -f "$card/instance" ] || die "REMOVE with a wrong key destroyed the card"
p11 --slot 91 --init-token --label REMOVE --so-pin "0x$admin_hex" >/dev/null 2>"$work/remove.err" ||
  die "REMOVE failed: $(cat "$work/remove.err")"
[ -e "$card" ] && die "REMOVE left the instance"
echo "removed"

# A card with a PIN policy (minimum 6, maximum 8) refuses PINs outside it.
policy="$(printf '%s' 01000000 06000000 08000000 00000000 00000000 00000000 00000000 00000000 | xxd -r -p | base64 -w0)"
"$host" -tpm -name Beta -sokey "$admin_b64" -pin "$(b64 123456)" -policy "$policy" >/dev/null 2>"$work/tpm.err" ||
  die "no card with a policy: $(cat "$work/tpm.err")"
for _ in $(seq 1 40); do
  p11 -L 2>/dev/null | grep -q "token label *: Beta" && break
  sleep 0.5
done
p11 -L 2>/dev/null | grep -q "token label *: Beta" || die "no token Beta"
for bad in 1234 123456789; do
  grep -q "CKR_PIN_INVALID\|CKR_PIN_LEN_RANGE" <<<"$(failing --slot 91 --login --pin 123456 --change-pin --new-pin "$bad")" ||
    die "the PIN $bad outside the policy was taken"
done
p11 --slot 91 --login --pin 123456 --change-pin --new-pin 654321 >/dev/null 2>&1 || die "a PIN inside the policy was refused"
echo "PIN policy"
echo quit >&"${WATCH[1]}" 2>/dev/null
echo "PASS"
