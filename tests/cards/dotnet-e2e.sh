#!/usr/bin/env bash
# The .NET card token through real components: the .NET card simulator
# (vemox-dotnet-sim) with its minidriver file system behind a vpcd reader of
# the test pcscd, vemox.so as pkcs11-tool's module, openssl checking what
# the card signed and decrypting nothing of its own.
#
# Usage: dotnet-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: slots keys decrypt create data counter init hostile
#   (default: all).
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
pin="1234"
so_pin="0x$(printf '0%.0s' $(seq 1 48))"
exchange_id="a1b2c3d4"
signature_id="$(printf 'signature-key' | xxd -p)"

# DOTNET_KEEP=1 keeps the state root; DOTNET_TRACE=1 writes vemox's trace
# to work/trace.txt.
e2e_checks=(slots keys decrypt create data counter init hostile)
e2e_tools=(pkcs11-tool openssl xxd timeout)
e2e_sim=vemox-dotnet-sim
e2e_name=dotnet-e2e
e2e_env=DOTNET
e2e_p11_timeout=120
# shellcheck source=e2e-common.sh source-path=SCRIPTDIR/../sim
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
mkdir -p "$work/certs"

slot1=""
start_card() {
  start_sim --certs "$work/certs" || return 1
  insert_card || return 1
  wait_token_slots 3
  slot1="$(slot_labelled "(basic)")"
  [ -n "$slot1" ] || { p11 -L; echo "no user PIN slot in '$reader'"; return 1; }
}

# One slot per role PIN: the user PIN, the signature role and the
# administrator key, each named after its role.
check_slots() {
  start_card || return 1
  local slots
  slots="$(token_slots)"
  for role in basic signature administration; do
    printf '%s\n' "$slots" | grep -q "($role)" || { echo "no slot for the role '$role'"; return 1; }
  done
  [ "$(printf '%s\n' "$slots" | grep -c .)" -eq 3 ] || { echo "not three slots"; return 1; }
}

count() { grep -c "^$1 Object" "$2"; }

# After login the containers' two keys and their certificates, also in a
# new process; the certificates are the card's.
check_keys() {
  start_card || return 1
  local round
  for round in 1 2; do
    p11 --slot "$slot1" --login --pin "$pin" -O >"$work/objects.txt" 2>&1 || { cat "$work/objects.txt"; return 1; }
    cat "$work/objects.txt"
    [ "$(count "Private Key" "$work/objects.txt")" -eq 2 ] || { echo "not two private keys (round $round)"; return 1; }
    [ "$(count Certificate "$work/objects.txt")" -eq 2 ] || { echo "not two certificates (round $round)"; return 1; }
    grep -q "ID: *$exchange_id" "$work/objects.txt" || { echo "no key with the id of its container name"; return 1; }
  done
  p11 --slot "$slot1" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  [ "$(count "Private Key" "$work/public.txt")" -eq 0 ] || { echo "a private key without login"; return 1; }
  p11 --slot "$slot1" --read-object --type cert --id "$exchange_id" -o "$work/kxc00.der" >/dev/null 2>&1 ||
    { echo "certificate not read"; return 1; }
  cmp -s "$work/kxc00.der" "$work/certs/kxc00.der" || { echo "the certificate differs from the card's"; return 1; }
}

# The exchange key decrypts what openssl encrypted (the signatures of both
# keys are the card table's, tests/sim/card-e2e.sh); a wrong PIN costs a
# try.
check_decrypt() {
  start_card || return 1
  openssl x509 -inform DER -in "$work/certs/kxc00.der" -pubkey -noout >"$work/$exchange_id.pub" || return 1
  head -c 32 /dev/urandom >"$work/secret.bin"
  openssl pkeyutl -encrypt -pubin -inkey "$work/$exchange_id.pub" -in "$work/secret.bin" -out "$work/secret.enc" ||
    return 1
  p11 --slot "$slot1" --login --pin "$pin" --decrypt --mechanism RSA-PKCS --id "$exchange_id" \
    -i "$work/secret.enc" -o "$work/secret.dec" >"$work/decrypt.txt" 2>&1 || { cat "$work/decrypt.txt"; return 1; }
  cmp -s "$work/secret.bin" "$work/secret.dec" || { echo "decryption gave other bytes"; return 1; }
  # A wrong PIN fails the login and costs a try.
  if p11 --slot "$slot1" --login --pin 9999 -O >"$work/wrong.txt" 2>&1; then
    cat "$work/wrong.txt"; echo "a wrong PIN was accepted"; return 1
  fi
  simcmd tries 1 && [ "$sim_reply" = "ok 2" ] || { echo "user PIN tries after a wrong PIN: $sim_reply"; return 1; }
}

# A key generated on the card and one imported go into free containers;
# the generated key's certificate goes to its certificate file, and the
# generated key signs as its public key says.
check_create() {
  start_card || return 1
  p11 --slot "$slot1" --login --pin "$pin" --keypairgen --key-type rsa:1024 --id 1122 --label generated \
    >"$work/gen.txt" 2>&1 || { cat "$work/gen.txt"; return 1; }
  cat "$work/gen.txt"
  simcmd containers && [ "$sim_reply" = "ok 3" ] || { echo "containers after generation: $sim_reply"; return 1; }
  p11 --slot "$slot1" --read-object --type pubkey --id 1122 -o "$work/gen.pub.der" >/dev/null 2>&1 ||
    { echo "the generated public key is not there"; return 1; }
  openssl pkey -pubin -inform DER -in "$work/gen.pub.der" -out "$work/gen.pub" || return 1
  head -c 100 /dev/urandom >"$work/data.bin"
  p11 --slot "$slot1" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id 1122 \
    -i "$work/data.bin" -o "$work/gen.sig" >/dev/null 2>&1 || { echo "the generated key does not sign"; return 1; }
  openssl dgst -sha256 -verify "$work/gen.pub" -signature "$work/gen.sig" "$work/data.bin" || return 1
  # Its certificate, made by openssl for the card's public key.
  openssl req -new -x509 -subj /CN=generated -days 30 -newkey rsa:1024 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" 2>/dev/null || return 1
  openssl x509 -new -subj /CN=generated -force_pubkey "$work/gen.pub" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -days 30 -outform DER -out "$work/gen.der" 2>/dev/null ||
    openssl x509 -in "$work/ca.pem" -outform DER -out "$work/gen.der" || return 1
  p11 --slot "$slot1" --login --pin "$pin" --write-object "$work/gen.der" --type cert --id 1122 \
    >"$work/cert.txt" 2>&1 || { cat "$work/cert.txt"; return 1; }
  simcmd files || return 1
  echo "$sim_reply"
  [[ "$sim_reply" == *'mscp\kxc02'* || "$sim_reply" == *'mscp\ksc02'* ]] ||
    { echo "no certificate file for container 2"; return 1; }
  # An imported key.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -outform DER -out "$work/import.der" 2>/dev/null ||
    return 1
  p11 --slot "$slot1" --login --pin "$pin" --write-object "$work/import.der" --type privkey --id 3344 \
    --label imported >"$work/import.txt" 2>&1 || { cat "$work/import.txt"; return 1; }
  simcmd containers && [ "$sim_reply" = "ok 4" ] || { echo "containers after import: $sim_reply"; return 1; }
  p11 --slot "$slot1" --login --pin "$pin" -O >"$work/objects.txt" 2>&1 || { cat "$work/objects.txt"; return 1; }
  [ "$(count "Private Key" "$work/objects.txt")" -eq 4 ] || { cat "$work/objects.txt"; echo "not four keys"; return 1; }
}

# Data objects: created, seen by a new process, deleted; the information
# file lists what is there.
check_data() {
  start_card || return 1
  printf 'hello data' >"$work/note.bin"
  p11 --slot "$slot1" --login --pin "$pin" --write-object "$work/note.bin" --type data --label note \
    --application-label vemox-test >"$work/write.txt" 2>&1 || { cat "$work/write.txt"; return 1; }
  simcmd file 'mscp\vmqinfo' || { echo "no information file"; return 1; }
  [[ "$sim_reply" == *"$(printf 'note' | xxd -p)"* ]] || { echo "the information file lacks the record"; return 1; }
  p11 --slot "$slot1" --login --pin "$pin" -O --type data >"$work/data.txt" 2>&1 || { cat "$work/data.txt"; return 1; }
  cat "$work/data.txt"
  grep -q "label: *'note'" "$work/data.txt" || { echo "a new session does not see the object"; return 1; }
  p11 --slot "$slot1" --login --pin "$pin" --read-object --type data --label note -o "$work/note.out" >/dev/null 2>&1 ||
    { echo "the value is not read"; return 1; }
  cmp -s "$work/note.bin" "$work/note.out" || { echo "the value differs"; return 1; }
  p11 --slot "$slot1" --login --pin "$pin" --delete-object --type data --label note >"$work/delete.txt" 2>&1 ||
    { cat "$work/delete.txt"; return 1; }
  p11 --slot "$slot1" --login --pin "$pin" -O --type data >"$work/data2.txt" 2>&1
  if grep -q "label: *'note'" "$work/data2.txt"; then echo "the object is still there"; return 1; fi
  simcmd file 'mscp\vmq00' && { echo "the data file is still on the card"; return 1; }
  return 0
}

# The cache file moves with every change, and a second process notices.
check_counter() {
  start_card || return 1
  simcmd file cardcf || return 1
  local before="$sim_reply"
  printf 'x' >"$work/x.bin"
  p11 --slot "$slot1" --login --pin "$pin" --write-object "$work/x.bin" --type data --label x >/dev/null 2>&1 ||
    { echo "write failed"; return 1; }
  simcmd file cardcf || return 1
  echo "cardcf $before -> $sim_reply"
  [ "$sim_reply" != "$before" ] || { echo "the cache file did not move"; return 1; }
  p11 --slot "$slot1" --login --pin "$pin" -O --type data >"$work/data.txt" 2>&1
  grep -q "label: *'x'" "$work/data.txt" || { echo "a second process does not see the change"; return 1; }
}

# C_InitToken with the administrator key: the PINs go back to the initial
# PIN and the containers are emptied.
check_init() {
  start_card || return 1
  p11 --slot "$slot1" --init-token --so-pin "$so_pin" --label fresh >"$work/init.txt" 2>&1 ||
    { cat "$work/init.txt"; return 1; }
  simcmd pin 1 && [ "$sim_reply" = "ok 5917" ] || { echo "user PIN after initialisation: $sim_reply"; return 1; }
  simcmd containers && [ "$sim_reply" = "ok 0" ] || { echo "containers after initialisation: $sim_reply"; return 1; }
  p11 --slot "$slot1" --login --pin 5917 -O >"$work/after.txt" 2>&1 || { cat "$work/after.txt"; return 1; }
  [ "$(count "Private Key" "$work/after.txt")" -eq 0 ] || { echo "keys left"; return 1; }
}

# The card leaves in the middle of a call: the client fails cleanly.
check_hostile() {
  start_card || return 1
  head -c 100 /dev/urandom >"$work/data.bin"
  leave_during C2 p11 --slot "$slot1" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id "$exchange_id" \
    -i "$work/data.bin" -o "$work/gone.sig"
}

run_checks "${checks[@]}"
