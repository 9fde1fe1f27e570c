#!/usr/bin/env bash
# The ActivIdentity and Buypass cards through real components: their
# simulator (vemox-appletcard-sim) behind a vpcd reader of the test pcscd,
# vemox.so as the module of pkcs11-tool, openssl checking what the cards
# signed and decrypted.
#
# Usage: appletcards-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: activid_list activid_crypto activid_keygen
#         activid_data activid_counter activid_hostile buypass_slots
#         buypass_keygen buypass_upinc buypass_hostile (default: all). Each
#         check has a card of its own, reported as "ok NAME" or "FAIL NAME";
#         the run ends with a summary line.
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# A DigestInfo of SHA-256 is this prefix and the digest.
digest_info_prefix="3031300d060960864801650304020105000420"

# APPLET_KEEP=1 keeps the state root; APPLET_TRACE=1 writes vemox's trace
# to work/trace.txt.
e2e_checks=(activid_list activid_crypto activid_keygen activid_data activid_counter
  activid_hostile buypass_slots buypass_keygen buypass_upinc buypass_hostile)
e2e_tools=(pkcs11-tool openssl xxd timeout)
e2e_sim=vemox-appletcard-sim
e2e_name=applet
e2e_env=APPLET
# shellcheck source=e2e-common.sh source-path=SCRIPTDIR/../sim
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"

# The slots of the reader that hold a token ("Slot N (0x..): NAME" lines
# of the list), in their order; $slot is the first.
slot=""
slots=()
find_token_slots() {
  mapfile -t slots < <(token_slots | cut -f1)
  slot="${slots[0]:-}"
  [ -n "$slot" ]
}
# A card just put in may show only some of its slots at first (on a busy
# machine the module is still reading it): the list counts once two looks
# agree.
wait_token() {
  local seen=""
  for _ in $(seq 1 40); do
    if find_token_slots; then
      [ "${slots[*]}" = "$seen" ] && return 0
      seen="${slots[*]}"
    fi
    sleep 0.5
  done
  echo "no token in '$reader' within 20 s"
  return 1
}
login() { p11 --slot "$slot" --login --pin "$user_pin" "$@"; }

# start_card SIM-OPTION...: the card in its reader, the token seen;
# $before_insert (a command) runs on the simulator first.
before_insert=""
start_card() {
  start_sim --certs "$work" "$@" || return 1
  write_config
  [ -z "$before_insert" ] || $before_insert || return 1
  simcmd insert || return 1
  wait_token || return 1
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/hash.bin"
  { printf '%s' "$digest_info_prefix" | xxd -r -p; cat "$work/hash.bin"; } >"$work/digest-info.bin"
}

list_objects() {
  login -O >"$work/objects.txt" 2>&1 || { cat "$work/objects.txt"; return 1; }
}
# The ID of the certificate whose subject names the common name.
id_of() {
  awk -v cn="CN=$1" '
    /^[A-Za-z]/ { cert = index($0, "Certificate Object") == 1; subject = "" }
    cert && /subject:/ { subject = $0 }
    cert && /ID:/ && index(subject, cn) { sub(/^.*ID: */, ""); print; exit }' "$work/objects.txt"
}
# The public key of the simulator's key N as PEM in FILE.
sim_public_key() {
  simcmd keypub "$1" || return 1
  printf '%s' "${sim_reply#ok }" | xxd -r -p >"$2.der"
  openssl pkey -pubin -inform DER -in "$2.der" -out "$2" 2>/dev/null
}
# An RSA signature of KEY-ID over the DigestInfo, verified with the PEM key.
check_rsa_sign() {
  login --sign -m RSA-PKCS --id "$1" -i "$work/digest-info.bin" -o "$work/sig.bin" || return 1
  openssl dgst -sha256 -verify "$2" -signature "$work/sig.bin" "$work/data.bin"
}

# ---- ActivIdentity ----

check_activid_list() {
  user_pin=12345678
  start_card --card activid || return 1
  p11 --slot "$slot" -T | tee "$work/token.txt"
  list_objects || return 1
  cat "$work/objects.txt"
  local id count
  id="$(id_of "ActivId Test")"
  [ "$id" = 01 ] || { echo "certificate ID '$id', want 01"; return 1; }
  count="$(grep -c "ID: *$id\$" "$work/objects.txt")"
  [ "$count" -ge 3 ] || { echo "$count objects with ID $id, want certificate, private and public key"; return 1; }
  p11 --slot "$slot" --read-object --type cert --id "$id" -o "$work/read.der" || return 1
  cmp "$work/activid.der" "$work/read.der"
}

# A decryption with the card's key of what openssl encrypted with the
# certificate's key (its signature is the card table's,
# tests/sim/card-e2e.sh).
check_activid_crypto() {
  user_pin=12345678
  start_card --card activid || return 1
  openssl x509 -inform DER -in "$work/activid.der" -pubkey -noout >"$work/cert-pub.pem" || return 1
  head -c 32 /dev/urandom >"$work/secret.bin"
  openssl pkeyutl -encrypt -pubin -inkey "$work/cert-pub.pem" -in "$work/secret.bin" -out "$work/secret.enc" ||
    return 1
  login --decrypt -m RSA-PKCS --id 01 -i "$work/secret.enc" -o "$work/secret.dec" || return 1
  cmp "$work/secret.bin" "$work/secret.dec"
}

# A key pair made on the card goes into an empty applet; the module's
# public key is the card's, and the new key signs.
check_activid_keygen() {
  user_pin=12345678
  start_card --card activid || return 1
  login --keypairgen --key-type rsa:1024 --id 5a5a --label "new key" || return 1
  local n found=""
  for n in 1 2 3 4 5 6 7; do
    simcmd key "$n" || return 1
    [ "$sim_reply" = "ok yes" ] && found=$n
  done
  [ -n "$found" ] || { echo "no new key on the card"; return 1; }
  sim_public_key "$found" "$work/new-pub.pem" || return 1
  p11 --slot "$slot" --read-object --type pubkey --id 5a5a -o "$work/module-pub.der" || return 1
  openssl pkey -pubin -inform DER -in "$work/module-pub.der" -out "$work/module-pub.pem" || return 1
  cmp "$work/new-pub.pem" "$work/module-pub.pem" || { echo "the module's public key is not the card's"; return 1; }
  check_rsa_sign 5a5a "$work/new-pub.pem"
}

# A data object written through the module reads back after the card
# comes in again, and goes away when deleted.
check_activid_data() {
  user_pin=12345678
  start_card --card activid || return 1
  head -c 300 /dev/urandom >"$work/value.bin"
  login --write-object "$work/value.bin" --type data --label "e2e value" --application-label "vemox e2e" ||
    return 1
  simcmd remove && simcmd insert || return 1
  wait_token || return 1
  login --read-object --type data --label "e2e value" -o "$work/value.read" || return 1
  cmp "$work/value.bin" "$work/value.read" || return 1
  login --delete-object --type data --label "e2e value" || return 1
  if login --read-object --type data --label "e2e value" -o "$work/value.gone" 2>/dev/null; then
    echo "the deleted object is still there"
    return 1
  fi
}

# A card without counter object gets one when the module first reads it,
# and each change moves it on (the counter is a time in seconds, so the
# changes are a second apart).
no_counter() { simcmd counter && [ "$sim_reply" = ok ] || { echo "the card has a counter: $sim_reply"; return 1; }; }
check_activid_counter() {
  user_pin=12345678
  before_insert=no_counter start_card --card activid --no-counter || return 1
  simcmd counter && [ "$sim_reply" != ok ] || { echo "no counter after the module read the card"; return 1; }
  local first="$sim_reply"
  printf 'one' >"$work/one.bin"
  sleep 1.1
  login --write-object "$work/one.bin" --type data --label one || return 1
  simcmd counter || return 1
  [ "$sim_reply" != "$first" ] || { echo "the counter stayed at ${first#ok }"; return 1; }
  first="$sim_reply"
  sleep 1.1
  login --write-object "$work/one.bin" --type data --label two || return 1
  simcmd counter || return 1
  [ "$sim_reply" != "$first" ] || { echo "the counter stayed at ${first#ok }"; return 1; }
}

# A card that answers badly gets clean errors (no crash, no hang), and the
# slot signs again afterwards.
check_hostile_sign() {
  local ins=$1 id=$2 pem=$3 trap what rc
  shift 3
  for what in "$@"; do
    simcmd trap "$ins" "$what" 2 || return 1
    login --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$work/bad.sig" >"$work/bad.txt" 2>&1
    rc=$?
    echo "trap $ins $what: exit $rc"
    [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/bad.txt"; return 1; }
    wait_token || return 1
    check_rsa_sign "$id" "$pem" || { echo "no signature after trap $what"; return 1; }
  done
  leave_during "$ins" login --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$work/bad.sig" || return 1
  simcmd insert || return 1
  wait_token || return 1
  check_rsa_sign "$id" "$pem"
}
check_activid_hostile() {
  user_pin=12345678
  start_card --card activid || return 1
  openssl x509 -inform DER -in "$work/activid.der" -pubkey -noout >"$work/cert-pub.pem" || return 1
  check_hostile_sign 42 01 "$work/cert-pub.pem" short long 6F00 6A80
}

# ---- Buypass ----

# One slot for each PIN of the card, in the order of the pockets' roles.
check_buypass_slots() {
  user_pin=1111
  start_card --card buypass || return 1
  p11 -L | tee "$work/slots.txt"
  [ ${#slots[@]} -eq 3 ] || { echo "${#slots[@]} slots, want 3"; return 1; }
  local n pin
  n=0
  for pin in 1111 5555 2222; do
    p11 --slot "${slots[$n]}" --login --pin "$pin" -O >"$work/login-$n.txt" 2>&1 ||
      { cat "$work/login-$n.txt"; echo "PIN $pin fails in slot ${slots[$n]}"; return 1; }
    n=$((n + 1))
  done
  if p11 --slot "${slots[0]}" --login --pin 5555 -O >"$work/wrong.txt" 2>&1; then
    echo "the BID PIN opened the UPINO slot"
    return 1
  fi
  grep -q CKR_PIN_INCORRECT "$work/wrong.txt" || { cat "$work/wrong.txt"; return 1; }
}

# A key pair made in the first free pocket of the PIN's role, a
# certificate from openssl for it; the pocket becomes active and the key
# signs.
check_buypass_keygen() {
  user_pin=1111
  start_card --card buypass || return 1
  simcmd key 0 && [ "$sim_reply" = "ok no" ] || { echo "pocket 0 is not empty"; return 1; }
  login --keypairgen --key-type rsa:1024 --id 0102 --label "new key" | tee "$work/keygen.txt" || return 1
  simcmd key 0 && [ "$sim_reply" = "ok yes" ] || { echo "no key in pocket 0: $sim_reply"; return 1; }
  sim_public_key 0 "$work/new-pub.pem" || return 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox test writer" -days 2 \
    -out "$work/ca.pem" 2>/dev/null || return 1
  openssl x509 -new -CA "$work/ca.pem" -CAkey "$work/ca.key" -force_pubkey "$work/new-pub.pem" \
    -subj "/CN=Buypass Generated" -extfile <(printf 'keyUsage=critical,digitalSignature\n') -days 2 -outform DER \
    -out "$work/new.der" || return 1
  login --write-object "$work/new.der" --type cert --label "Buypass Generated" || return 1
  simcmd state 0 || return 1
  echo "pocket 0 state ${sim_reply#ok }"
  simcmd remove && simcmd insert || return 1
  wait_token || return 1
  list_objects || return 1
  cat "$work/objects.txt"
  local id
  id="$(id_of "Buypass Generated")"
  [ -n "$id" ] || { echo "the written certificate is not listed"; return 1; }
  p11 --slot "$slot" --read-object --type cert --id "$id" -o "$work/new-read.der" || return 1
  cmp "$work/new.der" "$work/new-read.der" || return 1
  check_rsa_sign "$id" "$work/new-pub.pem"
}

# The slot of UPINC changes nothing on the card.
check_buypass_upinc() {
  start_card --card buypass || return 1
  slot="${slots[2]:-}"
  [ -n "$slot" ] || { echo "no third slot"; return 1; }
  user_pin=2222
  if login --keypairgen --key-type rsa:1024 --id 0a --label "not made" >"$work/upinc.txt" 2>&1; then
    echo "a key was made under UPINC"
    return 1
  fi
  local n
  for n in 0 1 2 3; do
    simcmd key "$n" && [ "$sim_reply" = "ok no" ] || { echo "pocket $n has a key"; return 1; }
  done
}

check_buypass_hostile() {
  user_pin=1111
  start_card --card buypass || return 1
  login --keypairgen --key-type rsa:1024 --id 0102 --label "new key" || return 1
  sim_public_key 0 "$work/new-pub.pem" || return 1
  list_objects || return 1
  local id
  id="$(awk '/Private Key Object/ { p = 1 } p && /ID:/ { sub(/^.*ID: */, ""); print; exit }' "$work/objects.txt")"
  [ -n "$id" ] || { cat "$work/objects.txt"; echo "no private key listed"; return 1; }
  check_hostile_sign 2A "$id" "$work/new-pub.pem" short long 6F00 6A80
}

run_checks "${checks[@]}"
