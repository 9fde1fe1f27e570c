#!/usr/bin/env bash
# The IDPrime MD token through real components: the IDPrime simulator with
# its minidriver file system (vemox-idprime-sim) behind a vpcd reader of the
# test pcscd, vemox.so as pkcs11-tool's module, openssl checking what the
# card signed and decrypting for it, and the card's cache file read from the
# simulator after each change.
#
# Usage: primemd-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: slots keys objects sis hostile (default: all).
#   (OpenSC's idprime driver on the issued card, reading the certificate
#   vemox.so writes and signing with its key, is the card table's,
#   tests/sim/card-e2e.sh.)
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
pin="123456"

# PRIMEMD_KEEP=1 keeps the state root; PRIMEMD_TRACE=1 writes vemox's trace
# to work/trace.txt.
e2e_checks=(slots keys objects sis hostile)
e2e_tools=(pkcs11-tool openssl timeout)
e2e_sim=vemox-idprime-sim
e2e_name=primemd-e2e
e2e_env=PRIMEMD
e2e_p11_timeout=120
# shellcheck source=e2e-common.sh source-path=SCRIPTDIR/../sim
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"

atr="3BFF9600008131804380318065B084565110120FFE8290009C"
# The card's secure messaging takes the simulator's test master key.
config_extra() {
  printf '[SmartCard Keys]\n1=clear,404142434445464748494A4B4C4D4E4F %s\n' "$atr"
}

slots=()
# Starts the simulator (its options follow) and waits for the token.
start_card() {
  start_sim "$@" || return 1
  insert_card || return 1
  wait_listed_token
  mapfile -t slots < <(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
                            /token label/ { print id }' "$work/mine.txt")
  grep -q "token label" "$work/mine.txt" && [ ${#slots[@]} -gt 0 ] || { cat "$work/slots.txt"; echo "no token in '$reader'"; return 1; }
}

# The counters of the card's cache file: "pins containers files".
counters() {
  simcmd file 0202 || return 1
  local hex=${sim_reply#ok }
  echo "$((16#${hex:2:2})) $((16#${hex:6:2}${hex:4:2})) $((16#${hex:10:2}${hex:8:2}))"
}


# One slot per PIN, named after the model and the PIN.
check_slots() {
  start_card || return 1
  [ ${#slots[@]} -eq 2 ] || { echo "not two slots"; return 1; }
  grep -q "token label *: IDPrime MD (Identification)" "$work/mine.txt" || { echo "no Identification slot"; return 1; }
  grep -q "token label *: IDPrime MD (Signature)" "$work/mine.txt" || { echo "no Signature slot"; return 1; }
  grep -q "login required" "$work/mine.txt" || { echo "the token needs no login"; return 1; }
}

# Keys generated in new containers sign (RSA-2048 and P-256, verified by
# openssl) and decrypt; a certificate written for the RSA key is listed; an
# imported key lands in a container of its own; each change moves the
# containers counter, and a second process sees the change.
check_keys() {
  start_card || return 1
  local s=${slots[0]}
  read -r p0 c0 f0 <<<"$(counters)"
  p11 --slot "$s" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 --label rsa1 \
    >"$work/gen.txt" 2>&1 || { cat "$work/gen.txt"; return 1; }
  read -r p1 c1 f1 <<<"$(counters)"
  echo "counters after RSA generation: $p1 $c1 $f1"
  [ "$c1" -eq $((c0 + 1)) ] || { echo "the containers counter did not move by one"; return 1; }
  p11 --slot "$s" --read-object --type pubkey --id 01 -o "$work/rsa.der" >"$work/readrsa.txt" 2>&1 || { cat "$work/readrsa.txt"; echo "no RSA public key"; return 1; }
  openssl pkey -pubin -inform DER -in "$work/rsa.der" -out "$work/rsa.pem" || return 1
  head -c 1000 /dev/urandom >"$work/data.bin"
  p11 --slot "$s" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id 01 \
    -i "$work/data.bin" -o "$work/rsa.sig" >"$work/sign.txt" 2>&1 || { cat "$work/sign.txt"; return 1; }
  openssl dgst -sha256 -verify "$work/rsa.pem" -signature "$work/rsa.sig" "$work/data.bin" ||
    { echo "the RSA signature does not verify"; return 1; }
  printf 'secret message' >"$work/plain.bin"
  openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pem" -in "$work/plain.bin" -out "$work/cipher.bin" || return 1
  p11 --slot "$s" --login --pin "$pin" --decrypt --mechanism RSA-PKCS --id 01 \
    -i "$work/cipher.bin" -o "$work/decrypted.bin" >"$work/decrypt.txt" 2>&1 || { cat "$work/decrypt.txt"; return 1; }
  cmp -s "$work/plain.bin" "$work/decrypted.bin" || { echo "the decryption differs"; return 1; }

  p11 --slot "$s" --login --pin "$pin" --keypairgen --key-type EC:prime256v1 --id 02 --label ec1 \
    >"$work/gen-ec.txt" 2>&1 || { cat "$work/gen-ec.txt"; return 1; }
  # The P-256 point as the key generation shows it (04 41 04 X Y), wrapped
  # into a SubjectPublicKeyInfo.
  local point
  point="$(awk '/EC_POINT:/ { print $2; exit }' "$work/gen-ec.txt")"
  [ "${#point}" -eq 134 ] || { cat "$work/gen-ec.txt"; echo "no EC point"; return 1; }
  printf '3059301306072a8648ce3d020106082a8648ce3d030107034200%s' "${point:4}" | xxd -r -p >"$work/ec.der"
  openssl pkey -pubin -inform DER -in "$work/ec.der" -out "$work/ec.pem" || return 1
  p11 --slot "$s" --login --pin "$pin" --sign --mechanism ECDSA-SHA256 --signature-format openssl --id 02 \
    -i "$work/data.bin" -o "$work/ec.sig" >"$work/sign-ec.txt" 2>&1 || { cat "$work/sign-ec.txt"; return 1; }
  openssl dgst -sha256 -verify "$work/ec.pem" -signature "$work/ec.sig" "$work/data.bin" ||
    { echo "the EC signature does not verify"; return 1; }

  openssl req -x509 -new -key <(openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null) \
    -subj /CN=primemd -days 2 -outform DER -out "$work/cert.der" 2>/dev/null || return 1
  read -r p2 c2 f2 <<<"$(counters)"
  p11 --slot "$s" --login --pin "$pin" --write-object "$work/cert.der" --type cert --id 01 --label cert1 \
    >"$work/cert.txt" 2>&1 || { cat "$work/cert.txt"; return 1; }
  read -r p3 c3 f3 <<<"$(counters)"
  echo "counters after the certificate: $p3 $c3 $f3"
  [ "$c3" -eq $((c2 + 1)) ] && [ "$f3" -gt "$f2" ] || { echo "the certificate moved the counters wrongly"; return 1; }
  simcmd listed mscp kxc00 && [ "$sim_reply" = "ok C000" ] || { echo "certificate file: $sim_reply"; return 1; }
  # A second process reads the card afresh.
  p11 --slot "$s" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  cat "$work/public.txt"
  [ "$(count_of "Certificate Object" "$work/public.txt")" -eq 1 ] || { echo "not one certificate"; return 1; }
  p11 --slot "$s" --read-object --type cert --id 01 -o "$work/read.der" >/dev/null 2>&1 || { echo "certificate not read"; return 1; }
  cmp -s "$work/read.der" "$work/cert.der" || { echo "the certificate read differs"; return 1; }

  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out "$work/import.der" 2>/dev/null || return 1
  p11 --slot "$s" --login --pin "$pin" --write-object "$work/import.der" --type privkey --id 03 --label imported \
    >"$work/import.txt" 2>&1 || { cat "$work/import.txt"; return 1; }
  p11 --slot "$s" --login --pin "$pin" -O >"$work/private.txt" 2>&1 || { cat "$work/private.txt"; return 1; }
  cat "$work/private.txt"
  [ "$(count_of "Private Key Object" "$work/private.txt")" -eq 3 ] || { echo "not three private keys"; return 1; }
}

# Data objects are created, changed and deleted, each moving the files
# counter; labels of keys are kept in the labels file.
check_objects() {
  start_card || return 1
  local s=${slots[0]}
  read -r p0 c0 f0 <<<"$(counters)"
  printf 'first value' >"$work/d1.bin"
  p11 --slot "$s" --login --pin "$pin" --write-object "$work/d1.bin" --type data --label d1 --application-label app \
    >"$work/d1.txt" 2>&1 || { cat "$work/d1.txt"; return 1; }
  read -r p1 c1 f1 <<<"$(counters)"
  [ "$f1" -eq $((f0 + 1)) ] || { echo "the files counter did not move by one ($f0 -> $f1)"; return 1; }
  p11 --slot "$s" --login --pin "$pin" --read-object --type data --label d1 -o "$work/d1.read" >/dev/null 2>&1 ||
    { echo "data object not read"; return 1; }
  cmp -s "$work/d1.bin" "$work/d1.read" || { echo "the data object differs"; return 1; }
  p11 --slot "$s" --login --pin "$pin" --delete-object --type data --label d1 >"$work/del.txt" 2>&1 ||
    { cat "$work/del.txt"; return 1; }
  read -r p2 c2 f2 <<<"$(counters)"
  [ "$f2" -eq $((f1 + 1)) ] || { echo "deleting did not move the files counter"; return 1; }
  p11 --slot "$s" --login --pin "$pin" -O >"$work/list.txt" 2>&1
  grep -q "label: *d1" "$work/list.txt" && { echo "the data object is still there"; return 1; }
  p11 --slot "$s" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 05 --label labelled \
    >"$work/gen.txt" 2>&1 || { cat "$work/gen.txt"; return 1; }
  simcmd listed Vemox labels && [ "$sim_reply" != "ok 0000" ] || { echo "no labels file"; return 1; }
  p11 --slot "$s" --login --pin "$pin" -O >"$work/keys.txt" 2>&1
  grep -A3 "^Private Key Object" "$work/keys.txt" | grep -q "label: *labelled" || { cat "$work/keys.txt"; echo "the label is lost"; return 1; }
  # A new identifier renames the container; its label stays.
  read -r p3 c3 f3 <<<"$(counters)"
  p11 --slot "$s" --login --pin "$pin" --set-id 06 --type privkey --id 05 >"$work/setid.txt" 2>&1 ||
    { cat "$work/setid.txt"; return 1; }
  read -r p4 c4 f4 <<<"$(counters)"
  [ "$c4" -eq $((c3 + 1)) ] || { echo "renaming did not move the containers counter ($c3 -> $c4)"; return 1; }
  p11 --slot "$s" --login --pin "$pin" -O >"$work/renamed.txt" 2>&1
  grep -A4 "^Private Key Object" "$work/renamed.txt" | grep -q "ID: *06" || { cat "$work/renamed.txt"; echo "the key kept its identifier"; return 1; }
  grep -A4 "^Private Key Object" "$work/renamed.txt" | grep -q "label: *labelled" || { echo "the label is lost after renaming"; return 1; }
}

# An IDPrime SIS card takes its key references from its key map.
check_sis() {
  start_card --sis || return 1
  local s=${slots[0]}
  p11 --slot "$s" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 11 --label sis \
    >"$work/gen.txt" 2>&1 || { cat "$work/gen.txt"; return 1; }
  simcmd file 0005 || return 1
  [ "${sim_reply:3:2}" = "01" ] || { echo "key map not bound: $sim_reply"; return 1; }
}

# Hostile answers to the card's reads: each client ends cleanly and the next
# lists the token again.
check_hostile() {
  start_card || return 1
  local s=${slots[0]} trap ins what count rc
  for trap in "B0 short 2" "B0 long 2" "B0 6F00 3" "A4 6A82 3"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    p11 --slot "$s" --login --pin "$pin" -O >"$work/trap.txt" 2>&1
    rc=$?
    echo "trap $trap: exit $rc"
    [ "$rc" -lt 124 ] || { cat "$work/trap.txt"; echo "the client hung or crashed"; return 1; }
    p11 -L >"$work/after.txt" 2>&1 || { cat "$work/after.txt"; echo "no listing after trap $trap"; return 1; }
  done
}

run_checks "${checks[@]}"
