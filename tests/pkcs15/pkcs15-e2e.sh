#!/usr/bin/env bash
# The PKCS#15 cards through real components: the simulator (vemox-pkcs15-sim)
# as a SetCOS 4.4, CosmopolIC, CardOS 4.3 or CardOS 5 card behind a vpcd
# reader of the test pcscd, vemox.so and OpenSC's PKCS#11 module as the
# modules of pkcs11-tool, OpenSC's pkcs15-tool, and openssl checking what
# the card decrypted (OpenSC's drivers choosing themselves, reading the
# cards and signing beside vemox.so are the card table's,
# tests/sim/card-e2e.sh).
#
# Usage: pkcs15-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: list pin crypto init cosmopolic changed hostile
#         write cardos_write cardos_admin cardos_ec cardos_hostile reset
#         iso7816 (default: all). Each check has a card of its own,
#         reported as "ok NAME" or "FAIL NAME"; the run ends with a summary
#         line.
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(list pin crypto init cosmopolic changed hostile write cardos_write cardos_admin cardos_ec
  cardos_hostile reset iso7816)

# The card's secrets (Pkcs15SimProvision): two user PINs, each with a key,
# a certificate and a PUK; the officer's PIN unblocks the PIN that the
# initialisation script makes.
user_pin="123456"
sign_pin="654321"
so_pin="11223344"
token_label="PKCS15 sim"
opensc_module="${OPENSC_MODULE:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}"
here="$(cd "$(dirname "$0")" && pwd)"
# A DigestInfo of SHA-256 is this prefix and the digest.
digest_info_prefix="3031300d060960864801650304020105000420"

die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool pkcs15-tool opensc-tool openssl xxd timeout; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
[ -f "$opensc_module" ] || die "OpenSC's module $opensc_module is not installed"
vemox_module="$build/vemox.so"
sim="$build/vemox-pkcs15-sim"
client="$build/vemox-pkcs15-client"
for file in "$vemox_module" "$sim" "$client"; do [ -f "$file" ] || die "missing $file"; done
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-pkcs15-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home"
cleanup() {
  stop_sim
  if [ "${PKCS15_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else "$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"; fi
}
trap cleanup EXIT
# All emulated state (and OpenSC's file cache) lives under the private root.
export VEMOX_ROOT="$root"
export HOME="$root/home"
export OPENSC_CONF="$root/opensc.conf"
unset vemoxconfig

. "$here/../sim/sim-host.sh"

# ---- the modules ----

# Both modules see only this test's reader: other tests' cards in the
# shared pcscd are not touched. vemox: smart cards in PC/SC readers, one
# reader detection at start; its trace goes to work/trace.txt (the check of
# the update marks reads it). OpenSC: its SetCOS driver.
write_config() {
  printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n' \
    >"$root/Vemox/vemox.cfg"
  printf '[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "$reader" \
    >>"$root/Vemox/vemox.cfg"
  printf '[Trace]\nPath=%s\n' "$work/trace.txt" >>"$root/Vemox/vemox.cfg"
  {
    echo 'app default {'
    echo "  card_drivers = $opensc_drivers;"
    echo '  framework pkcs15 { use_file_caching = no; }'
    opensc_reader_filter
    echo '}'
  } >"$OPENSC_CONF"
}

# The CardOS checks name OpenSC's cardos driver instead.
opensc_drivers="setcos, default"

module=""
use_module() {
  case "$1" in
    opensc) module="$opensc_module" ;;
    vemox) module="$vemox_module" ;;
  esac
}
p11() { timeout 60 pkcs11-tool --module "$module" "$@"; }

# The slots of the reader that hold a token, "ID<TAB>TOKEN LABEL" per line
# in slot order, from pkcs11-tool's list.
list_slots() {
  p11 -L 2>/dev/null | awk -v want="$reader" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); line = $0; sub(/^[^:]*: */, "", line); mine = index(line, want) == 1 }
    mine && /token label/ { label = $0; sub(/^[^:]*: */, "", label); sub(/ +$/, "", label); print id "\t" label }'
}
# The slot whose token label is the given one, in $slot.
slot=""
find_slot() {
  slot="$(list_slots | awk -F'\t' -v want="$1" '$2 == want { print $1; exit }')"
  [ -n "$slot" ]
}
wait_slot() {
  for _ in $(seq 1 40); do
    find_slot "$1" && return 0
    sleep 0.5
  done
  echo "no token '$1' in '$reader' within 20 s:"
  p11 -L
  return 1
}
wait_no_token() {
  for _ in $(seq 1 40); do
    [ -z "$(list_slots)" ] && return 0
    sleep 0.5
  done
  echo "the token stayed in '$reader' for 20 s"
  return 1
}

user_slot_label="$token_label (User PIN)"
sign_slot_label="$token_label (Sign PIN)"

start_card() {
  mkdir -p "$work/certs"
  rm -f "$work/certs"/*
  start_sim --certs "$work/certs" "$@" || return 1
  write_config
  insert_card || return 1
  prepare_data
}

# pcscd reports the card a moment after it went in.
insert_card() {
  simcmd insert || return 1
  for _ in $(seq 1 40); do
    timeout 20 opensc-tool --reader "$reader" --atr >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "no card in '$reader' within 20 s"
  return 1
}

prepare_data() {
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/hash.bin"
  { printf '%s' "$digest_info_prefix" | xxd -r -p; cat "$work/hash.bin"; } >"$work/digest-info.bin"
  local name
  for name in user sign; do
    [ -f "$work/certs/$name.der" ] || continue
    openssl x509 -inform DER -in "$work/certs/$name.der" -pubkey -noout >"$work/$name.pem" || return 1
  done
}

# The objects of the slot, logged in with the PIN: "KIND<TAB>LABEL<TAB>ID
# <TAB>SUBJECT" lines, sorted (KIND cert, private, public or data; the
# subject's common name for certificates), in work/NAME.objects.
list_objects() {
  local name=$1 pin=$2
  p11 --slot "$slot" --login --pin "$pin" -O >"$work/$name.raw" 2>&1 || { cat "$work/$name.raw"; return 1; }
  awk '
    function flush() { if (kind != "") print kind "\t" label "\t" id "\t" subject; kind = ""; label = ""; id = ""; subject = "" }
    /^Certificate Object/ { flush(); kind = "cert" }
    /^Private Key Object/ { flush(); kind = "private" }
    /^Public Key Object/ { flush(); kind = "public" }
    /^Data object/ { flush(); kind = "data" }
    /^ *label:/ { sub(/^ *label: */, ""); gsub(/^\047|\047$/, ""); label = $0 }
    /^ *ID:/ { sub(/^ *ID: */, ""); id = $0 }
    /^ *subject:/ { sub(/^.*CN=/, ""); sub(/,.*$/, ""); subject = $0 }
    END { flush() }' "$work/$name.raw" | sort >"$work/$name.objects"
}
# The ID of the certificate whose subject has the common name.
id_of() { awk -F'\t' -v want="$2" '$1 == "cert" && $4 == want { print $3; exit }' "$work/$1.objects"; }

# What a module offers on the card, over both user slots: certificates and
# private keys by ID, the card's data objects by label (vemox adds objects
# of its own, the card's ATR, label and serial number). The certificates it
# reads are the card's.
module_view() {
  local name=$1 user_slot sign_slot
  wait_slot "$user_slot_label" || return 1
  user_slot=$slot
  list_objects "$name-user" "$user_pin" || return 1
  wait_slot "$sign_slot_label" || return 1
  sign_slot=$slot
  list_objects "$name-sign" "$sign_pin" || return 1
  cat "$work/$name-user.objects" "$work/$name-sign.objects" |
    awk -F'\t' '$1 == "cert" || $1 == "private" { print $1 "\t" $3 } $1 == "data" && $2 ~ /^(Public|Private) data$/ { print $1 "\t" $2 }' |
    sort -u >"$work/$name.view"
  local cert id
  for cert in "User key:user" "Sign key:sign"; do
    slot=$user_slot
    id="$(id_of "$name-user" "${cert%%:*}")"
    if [ -z "$id" ]; then
      slot=$sign_slot
      id="$(id_of "$name-sign" "${cert%%:*}")"
    fi
    [ -n "$id" ] || { cat "$work/$name-user.raw"; echo "$name: no '${cert%%:*}'"; return 1; }
    p11 --slot "$slot" --read-object --type cert --id "$id" -o "$work/$name-read.der" || return 1
    cmp "$work/certs/${cert##*:}.der" "$work/$name-read.der" || return 1
  done
}

# The card's objects as the test expects them on both modules.
expected_view() {
  printf 'cert\t4501\ncert\t4502\ncert\t450a\ndata\tPrivate data\ndata\tPublic data\nprivate\t4501\nprivate\t4502\n' | sort
}

# ---- the checks ----

# vemox.so offers one slot per user PIN, labelled with the PIN's name, with
# the card's certificates, keys and data objects; OpenSC's module lists the
# same in the same run.
check_list() {
  start_card || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  list_slots | tee "$work/slots.txt"
  [ "$(cut -f2 "$work/slots.txt")" = "$(printf '%s\n%s' "$user_slot_label" "$sign_slot_label")" ] ||
    { echo "the slots are not one per user PIN"; return 1; }
  module_view vemox || return 1
  diff <(expected_view) "$work/vemox.view" || return 1
  # Each key is offered in the slot of the PIN that protects it.
  grep -q "^private	User key	4501	$" "$work/vemox-user.objects" || { cat "$work/vemox-user.objects"; return 1; }
  grep -q "^private	Sign key	4502	$" "$work/vemox-sign.objects" || { cat "$work/vemox-sign.objects"; return 1; }
  use_module opensc
  module_view opensc || return 1
  diff "$work/vemox.view" "$work/opensc.view"
}

# A wrong PIN counts down on the card, in the slot of that PIN only; the
# right PIN gives all tries back.
check_pin() {
  start_card || return 1
  use_module vemox
  local entry label pin reference other
  for entry in "$user_slot_label:$user_pin:81:82" "$sign_slot_label:$sign_pin:82:81"; do
    IFS=: read -r label pin reference other <<<"$entry"
    wait_slot "$label" || return 1
    if p11 --slot "$slot" --login --pin "0000" -O >"$work/wrong.txt" 2>&1; then
      echo "a wrong PIN was taken in '$label'"
      return 1
    fi
    grep -q "CKR_PIN_INCORRECT" "$work/wrong.txt" || { cat "$work/wrong.txt"; return 1; }
    simcmd tries "$reference" && [ "$sim_reply" = "ok 2" ] || { echo "PIN $reference: $sim_reply, want 2"; return 1; }
    simcmd tries "$other" && [ "$sim_reply" = "ok 3" ] || { echo "PIN $other: $sim_reply, want 3"; return 1; }
    p11 --slot "$slot" --login --pin "$pin" -O >/dev/null || { echo "the right PIN failed in '$label'"; return 1; }
    simcmd tries "$reference" && [ "$sim_reply" = "ok 3" ] || { echo "PIN $reference after the right PIN: $sim_reply"; return 1; }
  done
}

# Each PIN's key decrypts what openssl encrypted with its certificate's key
# (their signatures are the card table's, tests/sim/card-e2e.sh).
check_crypto() {
  start_card || return 1
  use_module vemox
  local entry label pin name id
  for entry in "$user_slot_label:$user_pin:user:User key" "$sign_slot_label:$sign_pin:sign:Sign key"; do
    IFS=: read -r label pin name cert <<<"$entry"
    wait_slot "$label" || return 1
    list_objects "$name" "$pin" || return 1
    id="$(id_of "$name" "$cert")"
    [ -n "$id" ] || { cat "$work/$name.objects"; return 1; }
    head -c 32 /dev/urandom >"$work/secret.bin"
    openssl pkeyutl -encrypt -pubin -inkey "$work/$name.pem" -in "$work/secret.bin" -out "$work/secret.enc" || return 1
    p11 --slot "$slot" --login --pin "$pin" --decrypt -m RSA-PKCS --id "$id" -i "$work/secret.enc" \
      -o "$work/secret.dec" || return 1
    cmp "$work/secret.bin" "$work/secret.dec" || return 1
  done
}

# C_InitToken with an initialisation script turns the blank card into a
# PKCS#15 card: vemox then offers its PIN's slot with the script's data
# object, and OpenSC reads the same application.
check_init() {
  start_sim --blank --script "$work/init.txt" || return 1
  write_config
  insert_card || return 1
  use_module vemox
  # The blank card's token is there, not initialised.
  local state=""
  for _ in $(seq 1 40); do
    state="$(p11 -L 2>/dev/null | awk -v want="$reader" '
      /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { line = $0; sub(/^[^:]*: */, "", line); mine = index(line, want) == 1 }
      mine && /token state|token label/ { print; exit }')"
    [ -n "$state" ] && break
    sleep 0.5
  done
  echo "blank card: $state"
  [[ "$state" == *uninitialized* ]] || { p11 -L; echo "no uninitialised token on the blank card"; return 1; }
  timeout 60 "$client" init "$vemox_module" "$reader" "$so_pin" "PKCS15 init" "$work/init.txt" | tee "$work/init.out" ||
    return 1
  [ "$(cat "$work/init.out")" = "rv 0x0" ] || { tail -50 "$work/trace.txt"; return 1; }
  # One user PIN: the token label alone, without the PIN's name.
  wait_slot "PKCS15 init" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" -O >"$work/init-objects.txt" 2>&1 || { cat "$work/init-objects.txt"; return 1; }
  grep -q "Init data" "$work/init-objects.txt" || { cat "$work/init-objects.txt"; return 1; }
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/init-dump.txt" 2>&1 || { cat "$work/init-dump.txt"; return 1; }
  cat "$work/init-dump.txt"
  grep -q "User PIN" "$work/init-dump.txt" && grep -q "Init data" "$work/init-dump.txt" || return 1
  # The PIN the script made is the card's: the right one verifies, a wrong
  # one counts down.
  p11 --slot "$slot" --login --pin "0000" -O >/dev/null 2>&1 && return 1
  simcmd tries 81 && [ "$sim_reply" = "ok 2" ] || { echo "tries: $sim_reply"; return 1; }
}

# The CosmopolIC card signs after its user PIN; its second PIN, the
# officer's, verifies only after the user PIN, which the card object of the
# same process presents first.
check_cosmopolic() {
  start_card --cosmopolic || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  list_objects user "$user_pin" || return 1
  local id
  id="$(id_of user "User key")"
  [ -n "$id" ] || { cat "$work/user.raw"; return 1; }
  grep -q "^private	key aut + enc	$id	$" "$work/user.objects" || { cat "$work/user.objects"; return 1; }
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" \
    -o "$work/user.sig" || return 1
  openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/user.sig" "$work/data.bin" || return 1
  simcmd clear || return 1
  timeout 60 "$client" logins "$vemox_module" "$reader" "$user_pin" "$sign_pin" | tee "$work/logins.txt" || return 1
  [ "$(awk '{ print $3 }' "$work/logins.txt" | tr '\n' ' ')" = "0x0 0x0 " ] || return 1
  simcmd sent 20 || return 1
  echo "VERIFY references: ${sim_reply#ok}"
  # The last VERIFY with the officer's reference comes after one with the
  # user's.
  [[ "${sim_reply#ok}" == *01*02* ]] || { echo "the officer's PIN went first"; return 1; }
  simcmd verified 02 && [ "$sim_reply" = "ok yes" ] || { echo "the officer's PIN is not verified"; return 1; }
  # A blocked PIN (6983) is reported locked; a status word 9x00 other than
  # 9000 to the card's RSA command is an error, not a signature.
  simcmd trap 20 6983 50 || return 1
  p11 --slot "$slot" --login --pin "$user_pin" -O >"$work/locked.txt" 2>&1 && { echo "a blocked PIN logged in"; return 1; }
  simcmd trap EE 9000 || return 1
  grep -q "CKR_PIN_LOCKED" "$work/locked.txt" || { cat "$work/locked.txt"; return 1; }
  simcmd trap DA 9100 5 || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" \
    -o "$work/bad.sig" >"$work/bad.txt" 2>&1 && { echo "9100 gave a signature"; return 1; }
  simcmd trap EE 9000 || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" \
    -o "$work/user.sig" || return 1
  openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/user.sig" "$work/data.bin"
}

# A card changed by another program gives the profile new marks, read
# again by the next process: the time in its lastUpdate file, and the
# object-change time of its update-counter object (as the card answers it).
check_changed() {
  start_card --last-update || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  p11 --slot "$slot" -O >/dev/null 2>&1 || return 1
  local before after time counter
  before="$(grep -o "PKCS15 - Last update '[0-9]*Z'" "$work/trace.txt" | tail -1)"
  [ -n "$before" ] || { grep "PKCS15" "$work/trace.txt" | tail -20; echo "no last update read"; return 1; }
  sleep 1
  simcmd touch || return 1
  time=${sim_reply#ok }
  : >"$work/trace.txt"
  p11 --slot "$slot" -O >/dev/null 2>&1 || return 1
  after="$(grep -o "PKCS15 - Last update '[0-9]*Z'" "$work/trace.txt" | tail -1)"
  echo "before: $before; after: $after"
  [ -n "$after" ] && [ "$after" != "$before" ] || return 1
  [ "$after" = "PKCS15 - Last update '$(date -u -d "@$time" +%Y%m%d%H%M%SZ)'" ] || return 1
  counter="$(printf '0204%08X0204' "$time")"
  grep -q -- "-> $counter" "$work/trace.txt" || { echo "the counter object $counter... was not read"; return 1; }
}

# A card that answers badly gets clean errors (no crash, no hang), and the
# slot works again afterwards.
check_hostile() {
  start_card || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  list_objects user "$user_pin" || return 1
  local id rc trap ins what count
  id="$(id_of user "User key")"
  sign() { p11 --slot "$slot" --login --pin "$user_pin" --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$1"; }
  # Every VERIFY of a run is trapped (the PIN's tries are asked too); the
  # trap is then moved to an instruction that never comes.
  for trap in "2A short 2" "2A long 2" "2A 6F00 2" "2A 6A80 2" "22 6A88 2" "20 6A80 50" "20 6400 50" "20 short 50"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    sign "$work/bad.sig" >"$work/bad.txt" 2>&1
    rc=$?
    simcmd trap EE 9000 || return 1
    echo "trap $trap: exit $rc"
    [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/bad.txt"; echo "not a clean failure"; return 1; }
    sign "$work/good.sig" >/dev/null 2>&1 || { echo "no signature after trap $trap"; return 1; }
    openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/good.sig" "$work/data.bin" >/dev/null || return 1
  done
  # Bad answers while the directories are read.
  for trap in "B0 short 3" "B0 long 3" "A4 6A82 4"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    p11 -L >"$work/detect.txt" 2>&1
    rc=$?
    simcmd trap EE 9000 || return 1
    echo "trap $trap while reading: exit $rc"
    [ "$rc" -lt 124 ] || { cat "$work/detect.txt"; return 1; }
  done
  wait_slot "$user_slot_label" || return 1
  # The card leaves in the middle of the signature.
  leave_during 2A sign "$work/bad.sig" || return 1
  wait_no_token || return 1
  insert_card || return 1
  wait_slot "$user_slot_label" || return 1
  sign "$work/good.sig" || return 1
  openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/good.sig" "$work/data.bin"
}

# ---- CardOS ----

# vemox.so on the simulated CardOS cards: it reads the image and signs, then
# writes a certificate, a data object and an imported key, generates
# RSA-2048 on the card,
# changes an iD, grows and deletes; pkcs15-tool (OpenSC's cardos driver)
# lists what it wrote.
check_cardos_write() {
  local generation
  for generation in cardos43 cardos5; do
    echo "--- $generation"
    cardos_write_on "$generation" || return 1
    stop_sim
  done
}
cardos_write_on() {
  local generation=$1
  opensc_drivers="cardos"
  start_card "--$generation" || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  local user=$slot
  list_objects cardos-user "$user_pin" || return 1
  cat "$work/cardos-user.objects"
  local id
  id="$(id_of cardos-user "User key")"
  p11 --slot "$user" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id "$id" -i "$work/data.bin" \
    -o "$work/cardos.sig" || return 1
  openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/cardos.sig" "$work/data.bin" || return 1
  openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/new.pem" -subj /CN=Written -days 2 -outform DER \
    -out "$work/new.der" 2>/dev/null || return 1
  printf 'a value written by vemox' >"$work/new.bin"
  p11 --slot "$user" --login --pin "$user_pin" --write-object "$work/new.der" --type cert --id 4b01 \
    --label "Written cert" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --write-object "$work/new.bin" --type data \
    --label "Written data" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 4b03 \
    --label "Generated key" || return 1
  # CardOS makes its keys on the card only: an import fails cleanly, and
  # its private value goes into no file.
  openssl pkey -in "$work/new.pem" -outform DER -out "$work/new-key.der" || return 1
  local imported="Generated key" rc
  p11 --slot "$user" --login --pin "$user_pin" --write-object "$work/new-key.der" --type privkey --id 4b02 \
    --label "Imported key" >"$work/import.txt" 2>&1
  rc=$?
  echo "key import on $generation: exit $rc"
  [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/import.txt"; return 1; }
  list_objects cardos-written "$user_pin" || return 1
  cat "$work/cardos-written.objects"
  local label
  for label in "Written cert" "Written data" "Generated key" "$imported"; do
    grep -q "	$label	" "$work/cardos-written.objects" || { echo "vemox does not list '$label'"; return 1; }
  done
  # The generated key signs; OpenSSL checks it with the public key read back.
  p11 --slot "$user" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 4b03 -i "$work/data.bin" \
    -o "$work/generated.sig" || return 1
  p11 --slot "$user" --read-object --type pubkey --id 4b03 -o "$work/generated.der" || return 1
  openssl dgst -sha256 -verify <(openssl pkey -pubin -inform DER -in "$work/generated.der") \
    -signature "$work/generated.sig" "$work/data.bin" || return 1
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/cardos-dump.txt" 2>&1 || { cat "$work/cardos-dump.txt"; return 1; }
  for label in "Written cert" "Written data" "Generated key" "$imported" "User key"; do
    grep -q "$label" "$work/cardos-dump.txt" || { cat "$work/cardos-dump.txt"; echo "pkcs15-tool does not list '$label'"; return 1; }
  done
  p11 --slot "$user" --login --pin "$user_pin" --set-id 4b09 --type cert --id 4b01 || return 1
  # A new label, and a value that no longer fits its area.
  head -c 700 /dev/urandom >"$work/grown.bin"
  cardos_set "Written data" "Written grown data" "$work/grown.bin" || return 1
  cardos_set "Written (Written)" "Written relabelled cert" - || return 1
  p11 --slot "$user" --login --pin "$user_pin" --read-object --type data --label "Written grown data" \
    -o "$work/grown-back.bin" || return 1
  cmp "$work/grown.bin" "$work/grown-back.bin" || return 1
  list_objects cardos-changed "$user_pin" || return 1
  grep -q "	Written relabelled cert	4b09" "$work/cardos-changed.objects" || { cat "$work/cardos-changed.objects"; return 1; }
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/cardos-dump1.txt" 2>&1 || return 1
  grep -q "Written grown data" "$work/cardos-dump1.txt" && grep -q "Written relabelled cert" "$work/cardos-dump1.txt" ||
    { cat "$work/cardos-dump1.txt"; return 1; }
  p11 --slot "$user" --login --pin "$user_pin" --delete-object --type data --label "Written grown data" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --delete-object --type cert --id 4b09 || return 1
  list_objects cardos-after "$user_pin" || return 1
  ! grep -q "Written" "$work/cardos-after.objects" || { cat "$work/cardos-after.objects"; return 1; }
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/cardos-dump2.txt" 2>&1 || return 1
  ! grep -q "Written" "$work/cardos-dump2.txt" || { cat "$work/cardos-dump2.txt"; return 1; }
  grep -q "Generated key" "$work/cardos-dump2.txt"
}

cardos_set() {
  timeout 60 "$client" set "$vemox_module" "$reader" "$user_pin" "$1" "$2" "$3" | tee "$work/set.out" || return 1
  [ "$(cat "$work/set.out")" = "rv 0x0" ]
}

# C_InitToken with the label of a script section that says Reset empties
# the token and keeps its PINs: SetCOS and CardOS 5. The CardOS card holds
# the issuer's key afterwards, reached from its factory state.
check_reset() {
  local card
  for card in "" "--cardos5"; do
    opensc_drivers="setcos, default"
    [ -z "$card" ] || opensc_drivers="cardos"
    start_card $card || return 1
    use_module vemox
    wait_slot "$user_slot_label" || return 1
    printf 'Reset=1;' >"$work/reset.txt"
    timeout 120 "$client" init "$vemox_module" "$reader" "$so_pin" "Reset" "$work/reset.txt" | tee "$work/reset.out" ||
      return 1
    [ "$(cat "$work/reset.out")" = "rv 0x0" ] || { grep -n 'PKCS15 -\|Card[A-Za-z]* -' "$work/trace.txt" | tail -30; return 1; }
    wait_slot "$user_slot_label" || return 1
    list_objects reset "$user_pin" || return 1
    cat "$work/reset.objects"
    ! grep -q "^cert\|^private\|	Public data	" "$work/reset.objects" || { echo "objects left after the reset"; return 1; }
    timeout 60 pkcs15-tool --reader "$reader" --list-pins >"$work/reset-pins.txt" 2>&1 || return 1
    grep -q "User PIN" "$work/reset-pins.txt" || { cat "$work/reset-pins.txt"; return 1; }
    stop_sim
  done
}

# A CardOS 4.3 card fresh from the factory: C_InitToken runs the script
# that formats it, which moves the administration key from the factory
# state through the default to the issuer's key (the officer's PIN given).
cardos_so_key="0123456789ABCDEF"
check_cardos_admin() {
  opensc_drivers="cardos"
  start_sim --cardos43 --blank --factory --script "$work/init.txt" || return 1
  write_config
  insert_card || return 1
  use_module vemox
  simcmd adminkey && [ "$sim_reply" = "ok factory" ] || { echo "adminkey: $sim_reply"; return 1; }
  timeout 120 "$client" init "$vemox_module" "$reader" "$cardos_so_key" "PKCS15 init" "$work/init.txt" |
    tee "$work/init.out" || return 1
  [ "$(cat "$work/init.out")" = "rv 0x0" ] || { grep -n 'Profile -\|PKCS15 -\|Card[A-Za-z]* -' "$work/trace.txt" | tail -30; return 1; }
  simcmd adminkey || return 1
  [ "$sim_reply" = "ok $(printf '%s' "$cardos_so_key" | xxd -p)" ] || { echo "adminkey: $sim_reply"; return 1; }
  simcmd refused || return 1
  echo "secured commands refused on the way: $sim_reply"
  wait_slot "PKCS15 init" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" -O >"$work/init-objects.txt" 2>&1 || { cat "$work/init-objects.txt"; return 1; }
  grep -q "Init data" "$work/init-objects.txt" || { cat "$work/init-objects.txt"; return 1; }
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/init-dump.txt" 2>&1 || { cat "$work/init-dump.txt"; return 1; }
  grep -q "User PIN" "$work/init-dump.txt" && grep -q "Init data" "$work/init-dump.txt"
}

# Hostile answers to the CardOS 5 card's signature and reads, and a
# secured command the CardOS 4.3 card refuses for its MAC (the officer's key
# is not the card's): clean errors, and the card reads as before.
check_cardos_hostile() {
  opensc_drivers="cardos"
  start_card --cardos5 || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  list_objects user "$user_pin" || return 1
  local id rc trap ins what count
  id="$(id_of user "User key")"
  sign() { p11 --slot "$slot" --login --pin "$user_pin" --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$1"; }
  for trap in "2A short 2" "2A long 2" "2A 6F00 2" "2A 6A80 2" "22 6A88 2" "2A 6100 2" "20 short 50"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    sign "$work/bad.sig" >"$work/bad.txt" 2>&1
    rc=$?
    simcmd trap EE 9000 || return 1
    echo "trap $trap: exit $rc"
    [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/bad.txt"; echo "not a clean failure"; return 1; }
    sign "$work/good.sig" >/dev/null 2>&1 || { echo "no signature after trap $trap"; return 1; }
    openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/good.sig" "$work/data.bin" >/dev/null || return 1
  done
  for trap in "B0 short 3" "B0 long 3" "A4 6A82 4" "A4 short 2"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    p11 -L >"$work/detect.txt" 2>&1
    rc=$?
    simcmd trap EE 9000 || return 1
    echo "trap $trap while reading: exit $rc"
    [ "$rc" -lt 124 ] || { cat "$work/detect.txt"; return 1; }
  done
  wait_slot "$user_slot_label" || return 1
  list_objects user-after "$user_pin" || return 1
  cmp "$work/user.objects" "$work/user-after.objects" || return 1
  stop_sim

  start_sim --cardos43 --blank --script "$work/init.txt" || return 1
  write_config
  insert_card || return 1
  timeout 120 "$client" init "$vemox_module" "$reader" "$cardos_so_key" "PKCS15 init" "$work/init.txt" |
    tee "$work/init.out" || return 1
  [ "$(cat "$work/init.out")" != "rv 0x0" ] || { echo "a refused officer's key counted as success"; return 1; }
  simcmd refused || return 1
  [ "$sim_reply" != "ok 0" ] || { echo "no secured command was refused"; return 1; }
  simcmd adminkey || return 1
  echo "card key after the refusal: $sim_reply"
  timeout 60 opensc-tool --reader "$reader" --send-apdu 00A4000000 >"$work/mf.txt" 2>&1 || { cat "$work/mf.txt"; return 1; }
  grep -q "SW1=0x90" "$work/mf.txt" || { cat "$work/mf.txt"; return 1; }
}

# The application under the ISO/IEC 7816-15 identifier: vemox's profile of
# that standard reads it (its own objects name the standard), signs with
# its key and writes a certificate into it.
check_iso7816() {
  start_card --iso7816 || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  list_objects iso "$user_pin" || return 1
  cat "$work/iso.objects"
  grep -q "^private	User key	" "$work/iso.objects" && grep -q "	Public data	" "$work/iso.objects" || return 1
  grep -q "application: *'ISO/IEC 7816-15'" "$work/iso.raw" || { cat "$work/iso.raw"; return 1; }
  local id
  id="$(id_of iso "User key")"
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id "$id" -i "$work/data.bin" \
    -o "$work/iso.sig" || return 1
  openssl dgst -sha256 -verify "$work/user.pem" -signature "$work/iso.sig" "$work/data.bin" || return 1
  openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/iso-new.pem" -subj /CN=Written -days 2 -outform DER \
    -out "$work/iso-new.der" 2>/dev/null || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --write-object "$work/iso-new.der" --type cert --id 4b01 \
    --label "Written cert" || return 1
  list_objects iso-after "$user_pin" || return 1
  grep -q "^cert	Written" "$work/iso-after.objects" || { cat "$work/iso-after.objects"; return 1; }
}

# The CardOS 5 card's P-256 key: an ECDSA signature that OpenSSL verifies
# with the key's certificate, and an ECDH secret that OpenSSL agrees with.
check_cardos_ec() {
  opensc_drivers="cardos"
  start_card --cardos5 || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  list_objects ec "$user_pin" || return 1
  grep -q "^private	EC key	4503" "$work/ec.objects" || { cat "$work/ec.objects"; return 1; }
  openssl x509 -inform DER -in "$work/certs/ec.der" -pubkey -noout >"$work/ec.pem" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m ECDSA-SHA256 --id 4503 --signature-format openssl \
    -i "$work/data.bin" -o "$work/ec.sig" || return 1
  openssl dgst -sha256 -verify "$work/ec.pem" -signature "$work/ec.sig" "$work/data.bin" || return 1
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/peer.pem" 2>/dev/null || return 1
  openssl pkey -in "$work/peer.pem" -pubout -outform DER -out "$work/peer-pub.der" || return 1
  openssl pkeyutl -derive -inkey "$work/peer.pem" -peerkey "$work/ec.pem" -out "$work/expected.bin" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --derive -m ECDH1-DERIVE --id 4503 \
    --input-file "$work/peer-pub.der" --output-file "$work/secret.bin" || return 1
  cmp "$work/expected.bin" "$work/secret.bin"
}

# ---- the run ----

echo "== PKCS#15 end to end: vemox $vemox_module, OpenSC $opensc_module, pcscd $pcsc_dir"
# vemox.so writes the card: a certificate, a data object, an imported and a
# generated RSA key; a new iD and deletions. A new session of vemox.so and
# OpenSC's pkcs15-tool show the same objects after each step.
check_write() {
  start_card || return 1
  use_module vemox
  wait_slot "$user_slot_label" || return 1
  local user=$slot
  openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/new.pem" -subj /CN=Written -days 2 -outform DER \
    -out "$work/new.der" 2>/dev/null || return 1
  openssl pkey -in "$work/new.pem" -outform DER -out "$work/new-key.der" || return 1
  printf 'a value written by vemox' >"$work/new.bin"
  p11 --slot "$user" --login --pin "$user_pin" --write-object "$work/new.der" --type cert --id 4b01 \
    --label "Written cert" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --write-object "$work/new.bin" --type data \
    --label "Written data" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --write-object "$work/new-key.der" --type privkey --id 4b02 \
    --label "Imported key" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 4b03 \
    --label "Generated key" || return 1
  list_objects write-user "$user_pin" || return 1
  cat "$work/write-user.objects"
  local label
  for label in "Written cert" "Written data" "Imported key" "Generated key"; do
    grep -q "	$label	" "$work/write-user.objects" || { echo "vemox does not list '$label'"; return 1; }
  done
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/write-dump.txt" 2>&1 || { cat "$work/write-dump.txt"; return 1; }
  for label in "Written cert" "Written data" "Imported key" "Generated key" "User key" "Public data"; do
    grep -q "$label" "$work/write-dump.txt" || { cat "$work/write-dump.txt"; echo "pkcs15-tool does not list '$label'"; return 1; }
  done
  # A new iD, then the deletions.
  p11 --slot "$user" --login --pin "$user_pin" --set-id 4b09 --type cert --id 4b01 || return 1
  p11 --slot "$user" --login --pin "$user_pin" --delete-object --type data --label "Written data" || return 1
  p11 --slot "$user" --login --pin "$user_pin" --delete-object --type cert --id 4b09 || return 1
  list_objects write-after "$user_pin" || return 1
  ! grep -q "Written" "$work/write-after.objects" || { cat "$work/write-after.objects"; return 1; }
  grep -q "	Generated key	" "$work/write-after.objects" || return 1
  timeout 60 pkcs15-tool --reader "$reader" --dump >"$work/write-dump2.txt" 2>&1 || return 1
  ! grep -q "Written" "$work/write-dump2.txt" || { cat "$work/write-dump2.txt"; return 1; }
  grep -q "Generated key" "$work/write-dump2.txt" && grep -q "Public data" "$work/write-dump2.txt"
}

run_checks "${checks[@]}"
