#!/usr/bin/env bash
# Every card family with a simulator, end to end through real components:
# the simulator behind a vpcd reader of the test pcscd, pkcs11-tool on
# vemox.so (slot list, a wrong PIN refused, login, a signature with each
# private key the token shows, verified by openssl against the key's
# certificate or public key, the certificates read as the card holds them)
# and, where OpenSC has a driver for the card, the same through
# opensc-pkcs11.so on the same card, OpenSC choosing its driver by itself,
# with the private keys and certificates of both modules compared (CKA_ID,
# public key or certificate, and label where both name keys alike). Some
# rows do more: the MyEID card and a blank SetCOS card ("setcos-init") are
# personalised by OpenSC's pkcs15-init first, and OpenSC reads the MyEID
# card again after the library's PKCS#15 writers rewrote its directory
# files; on the IDPrime MD card vemox.so first makes
# a key and writes its certificate, which OpenSC reads and signs with; the
# SetCOS card also takes an imported key, which signs and which no readable
# file holds.
#
# Usage: card-e2e.sh BUILD_DIR [ROW...]   (default: every row)
#        card-e2e.sh --rows               (the rows' names)
# Exit code 0 when every row passed, 1 otherwise; a missing client or peer
# fails, it never passes silently.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

# One row per card: name | simulator | its options | vemox's [ATR]
# assignment (empty: the ATR alone) | PINs | texts of vemox's token labels
# (empty: the reader's first token) | OpenSC's driver (empty: none) | texts
# of OpenSC's token labels | what of the keys both modules show alike:
# "labels" iD, label and public key, "keys" the public key alone (the
# modules name the keys of that card differently), empty iD and public key.
# A card whose keys sit under several PINs names one slot per PIN: the
# PINs and labels are lists split by ";", in the same order. @CERTS@ is the
# folder the simulator writes its certificates to (every certificate a
# module reads must be one of them); @FINEID@ the PKCS#15 files of the
# FINEID card (made by prepare_fineid).
table=(
  "piv|vemox-piv-sim|--certs @CERTS@||123456||PIV-II||keys"
  "setcos|vemox-pkcs15-sim|--certs @CERTS@||123456;654321|User PIN;Sign PIN|setcos|User PIN;Sign PIN|labels"
  "setcos-init|vemox-pkcs15-sim|--blank --setcos441||123456||setcos||labels"
  "cardos43|vemox-pkcs15-sim|--cardos43 --certs @CERTS@||123456;654321|User PIN;Sign PIN|cardos|User PIN;Sign PIN|labels"
  "cardos5|vemox-pkcs15-sim|--cardos5 --certs @CERTS@||123456;654321|User PIN;Sign PIN|cardos|User PIN;Sign PIN|labels"
  "cosmopolic|vemox-pkcs15-sim|--cosmopolic --certs @CERTS@||123456|User PIN|||"
  "esteid|vemox-esteid-sim|--certs @CERTS@||1234;12345|PIN1;PIN2|mcrd|PIN1;PIN2|keys"
  "gemsafe|vemox-gemsafe-sim|--cert @CERTS@/cert.der|3B7D96000080318065B0831148C883009000,GemXpresso|123456||gemsafeV1||"
  "idprime|vemox-idprime-sim|--md830 --provision @CERTS@/issued.der||123456|Identification|idprime||keys"
  "activid|vemox-appletcard-sim|--card activid --certs @CERTS@||12345678||||"
  "dotnet|vemox-dotnet-sim|--certs @CERTS@||1234||||"
  "myeid|vemox-myeid-sim|||1234||myeid||labels"
  "iasecc|vemox-iasecc-sim|--certs @CERTS@ --pin 123456||123456;654321|User PIN;Sign PIN|iasecc|User PIN;Sign PIN|labels"
  "fineid|vemox-myeid-sim|--fineid @FINEID@ --pin 1234 --puk 11223344||1234||||"
)

if [ "${1:-}" = --rows ]; then
  for row in "${table[@]}"; do echo "${row%%|*}"; done
  exit 0
fi

die() { echo "ERROR: $*" >&2; exit 1; }
build="${1:-}"
shift 2>/dev/null || true
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool pkcs15-tool pkcs15-init opensc-tool openssl timeout xxd; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
module="$build/vemox.so"
opensc_module="${OPENSC_MODULE:-}"
if [ -z "$opensc_module" ]; then
  for candidate in /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so /usr/lib/opensc-pkcs11.so /usr/lib64/opensc-pkcs11.so; do
    [ -f "$candidate" ] && { opensc_module="$candidate"; break; }
  done
fi
[ -f "$opensc_module" ] || die "opensc-pkcs11.so is not installed"
[ -f "$module" ] || die "missing $module"
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-cards-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home"
cleanup() {
  stop_sim
  if [ "${CARDS_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
export VEMOX_ROOT="$root" HOME="$root/home" OPENSC_CONF="$root/opensc.conf"
unset vemoxconfig
sim=""
# shellcheck source=sim-host.sh
. "$here/sim-host.sh"

# vemox and OpenSC see only this row's reader.
write_configs() {
  local assignment=$1
  {
    printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n'
    printf '[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "$reader"
    [ -z "$assignment" ] || printf '[ATR]\n1=%s\n' "$assignment"
    [ "${CARDS_TRACE:-0}" = 1 ] && printf '[Trace]\nPath=%s\n' "$work/trace.txt"
  } >"$root/Vemox/vemox.cfg"
  {
    echo 'app default {'
    echo '  reader_driver pcsc { enable_pinpad = false; }'
    echo '  framework pkcs15 { use_file_caching = no; }'
    opensc_reader_filter
    echo '}'
  } >"$OPENSC_CONF"
}

insert_card() {
  simcmd insert || return 1
  for _ in $(seq 1 40); do
    timeout 20 opensc-tool --reader "$reader" --atr >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "no card in '$reader' within 20 s"
  return 1
}

# The slot of this row's reader in the slot listing FILE whose token label
# holds TEXT (any token when empty).
slot_listed() {
  awk -v want="$reader" -v text="$2" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); mine = index($0, want) > 0 }
    mine && /token label/ { label = $0; sub(/^[^:]*: */, "", label); if (index(label, text)) { print id; exit } }' "$1"
}
# The slot of MODULE in this row's reader whose token label holds TEXT
# (any token when empty), waiting 20 s at the most; the module's listing
# stays in work/slots.txt.
find_slot() {
  local mod=$1 text=$2 found=""
  for _ in $(seq 1 40); do
    timeout 60 pkcs11-tool --module "$mod" -L >"$work/slots.txt" 2>/dev/null
    found="$(slot_listed "$work/slots.txt" "$text")"
    [ -n "$found" ] && break
    sleep 0.5
  done
  printf '%s' "$found"
}

# The private keys of a listing: "ID|TYPE|LABEL|SIGNS" lines
# (SIGNS "yes" when the key's usage has sign), sorted.
private_keys() {
  awk 'function out() { if (priv && id != "") print id "|" type "|" label "|" (signs ? "yes" : "no"); priv = 0 }
       /^[A-Z][a-z]+ Key Object|^[A-Z][a-z]+ Object|^Data object/ { out() }
       /^Private Key Object/ { priv = 1; type = ($4 ~ /EC/) ? "ec" : "rsa"; label = ""; id = ""; signs = 0 }
       priv && /^  label:/ { label = $0; sub(/^  label: */, "", label) }
       priv && /^  ID:/ { id = $2 }
       priv && /^  Usage:/ { signs = / sign(,|$)/ }
       END { out() }' "$1" | sort
}

# The IDs of the certificates of a listing, one a line.
certificate_ids() {
  awk '/^[A-Z][a-z]+ Key Object|^[A-Z][a-z]+ Object|^Data object/ { cert = /^Certificate Object/ }
       cert && /^  ID:/ { print $2 }' "$1" | sort -u
}

# True when the DER certificate FILE is one the card was issued with (the
# simulator's certificate folder), or the folder is empty.
issued_certificate() {
  local file=$1 issued
  compgen -G "$work/certs/*.der" >/dev/null || return 0
  for issued in "$work"/certs/*.der; do cmp -s "$file" "$issued" && return 0; done
  return 1
}

# The public key of key ID through MODULE in SLOT, as PEM in OUT: from the
# certificate of that iD when the token has one (CERT, read before), else
# its public key.
public_key() {
  local mod=$1 slot=$2 id=$3 out=$4 cert=$5
  [ -f "$cert" ] && openssl x509 -inform DER -in "$cert" -pubkey -noout >"$out" 2>/dev/null && return 0
  timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --read-object --type pubkey --id "$id" \
    -o "$out.der" >/dev/null 2>&1 && openssl pkey -pubin -inform DER -in "$out.der" -out "$out" 2>/dev/null
}

# True when every PKCS#11 error in FILE (one at least) says the module has
# no such mechanism or function.
only_unsupported() {
  local errors
  errors="$(grep -o "rv = CKR_[A-Z_]*" "$1")"
  [ -n "$errors" ] && ! grep -qv "CKR_MECHANISM_INVALID\|CKR_FUNCTION_NOT_SUPPORTED" <<<"$errors"
}

# A PIN of the same length that is not PIN: each digit one up.
wrong_pin() { printf '%s' "$1" | tr '0-9' '1-90'; }

# Login with a wrong PIN (in the first slot, TAG 0), refused as such; then
# login, a signature with
# each private key of the token in SLOT of MODULE, verified by openssl,
# and the token's certificates read, each one the card's. Appends "ID|TYPE|
# LABEL|KEY HASH" lines of every key to OUT and "ID|CERTIFICATE HASH" lines
# to OUT.certs. WHO names the module in messages, TAG the slot.
sign_all() {
  local who=$1 mod=$2 slot=$3 pin=$4 out=$5 tag=$6 id type label mechanism format input
  local name="$who-$tag"
  if [ "$tag" = 0 ]; then
    OPENSC_DEBUG=${CARDS_OPENSC_DEBUG:-0} timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --login \
      --pin "$(wrong_pin "$pin")" -O >"$work/$name.wrong" 2>&1 &&
      { cat "$work/$name.wrong"; echo "$who: a wrong PIN logged in"; return 1; }
    # OpenSC's own status-word tables fall short on some cards (its cardos
    # driver takes 63Cx for a general error): refused is enough there.
    grep -q "CKR_PIN_INCORRECT" "$work/$name.wrong" || [ "$who" = opensc ] ||
      { cat "$work/$name.wrong"; echo "$who: a wrong PIN was not refused as incorrect"; return 1; }
  fi
  OPENSC_DEBUG=${CARDS_OPENSC_DEBUG:-0} timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --login --pin "$pin" -O \
    >"$work/$name.objects" 2>&1 ||
    { cat "$work/$name.objects"; echo "$who: no listing after login"; return 1; }
  private_keys "$work/$name.objects" >"$work/$name.keys"
  [ -s "$work/$name.keys" ] || { cat "$work/$name.objects"; echo "$who: no private key"; return 1; }
  for id in $(certificate_ids "$work/$name.objects"); do
    timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --read-object --type cert --id "$id" \
      -o "$work/$name-$id.crt" >/dev/null 2>&1 || { echo "$who: certificate $id not read"; return 1; }
    issued_certificate "$work/$name-$id.crt" || { echo "$who: certificate $id is not the card's"; return 1; }
    printf '%s|%s\n' "$id" "$(openssl dgst -sha256 -r "$work/$name-$id.crt" | cut -c1-16)" >>"$out.certs"
  done
  while IFS='|' read -r id type label signs; do
    public_key "$mod" "$slot" "$id" "$work/$name-$id.pem" "$work/$name-$id.crt" ||
      { echo "$who: no public key for $id"; return 1; }
    printf '%s|%s|%s|%s\n' "$id" "$type" "$label" \
      "$(openssl pkey -pubin -in "$work/$name-$id.pem" -outform DER | openssl dgst -sha256 -r | cut -c1-16)" >>"$out"
    [ "$signs" = yes ] || { echo "$who: key $id ($type, '$label') does not sign"; continue; }
    [ "$who" = vemox ] && [ -n "${skip_vemox_types:-}" ] && [[ " $skip_vemox_types " == *" $type "* ]] &&
      { echo "$who: key $id ($type) not signed: the card's family signs no $type"; continue; }
    # RSA keys sign a DigestInfo of SHA-256, which every card pads, EC keys
    # the hash; a module that takes only the hashing mechanism gets that.
    # Last, a SHA-1 DigestInfo, for cards that take no longer input.
    local ways="RSA-PKCS:digest-info.bin:sha256 SHA256-RSA-PKCS:data.bin:sha256 RSA-PKCS:sha1-info.bin:sha1"
    local way signed="" digest
    [ "$type" = ec ] && ways="ECDSA:hash.bin:sha256 ECDSA-SHA256:data.bin:sha256"
    for way in $ways; do
      IFS=: read -r mechanism input digest <<<"$way"
      format=""
      [ "$type" = ec ] && format="--signature-format openssl"
      # shellcheck disable=SC2086 # the format option, when there is one
      OPENSC_DEBUG=${CARDS_OPENSC_DEBUG:-0} timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --login \
        --pin "$pin" --sign --id "$id" -m "$mechanism" $format -i "$work/$input" -o "$work/$name-$id.sig" \
        >"$work/$name-$id.try" 2>&1 && { signed="$mechanism, $digest"; break; }
      cat "$work/$name-$id.try" >>"$work/$name-$id.sign"
      # The peer's own limits (OpenSC 0.23 has no ECDSA on CardOS 5, only
      # P-384 ECDSA on EstEID cards, and no SHA-256 done in part on the
      # host for an IAS-ECC key that signs by PSO alone): said, not failed.
      grep -q "CKR_MECHANISM_INVALID\|CKR_ARGUMENTS_BAD\|CKR_DATA_LEN_RANGE" "$work/$name-$id.try" ||
        { [ "$who" = opensc ] && grep -q "CKR_FUNCTION_NOT_SUPPORTED" "$work/$name-$id.try"; } || break
    done
    if [ -z "$signed" ] && [ "$who" = opensc ] && only_unsupported "$work/$name-$id.sign"; then
      echo "$who: key $id ($type): the module offers no signature mechanism for it"
      continue
    fi
    [ -n "$signed" ] || { cat "$work/$name-$id.sign"; echo "$who: key $id ($type) did not sign"; return 1; }
    openssl dgst "-$digest" -verify "$work/$name-$id.pem" -signature "$work/$name-$id.sig" "$work/data.bin" >/dev/null ||
      { echo "$who: the signature of key $id does not verify"; return 1; }
    echo "$who: key $id ($type, '$label') signed ($signed), verified"
  done <"$work/$name.keys"
}

# Every slot of the row through MODULE: sign_all with each PIN in the slot
# whose label holds the matching text.
sign_slots() {
  local who=$1 mod=$2 labels=$3 out=$4 k slot
  local -a pin_list label_list
  IFS=';' read -r -a pin_list <<<"$pins"
  IFS=';' read -r -a label_list <<<"$labels"
  : >"$out"
  : >"$out.certs"
  for k in "${!pin_list[@]}"; do
    # The slots of a card show together: the first one's listing has them.
    slot=""
    [ "$k" = 0 ] || slot="$(slot_listed "$work/slots.txt" "${label_list[$k]:-}")"
    [ -n "$slot" ] || slot="$(find_slot "$mod" "${label_list[$k]:-}")"
    [ -n "$slot" ] ||
      { timeout 60 pkcs11-tool --module "$mod" -L; echo "$who: no token '${label_list[$k]:-}' in '$reader'"; return 1; }
    [ "$who" = vemox ] && [ "$k" = 0 ] && vemox_slot=$slot
    sign_all "$who" "$mod" "$slot" "${pin_list[$k]}" "$out" "$k" || return 1
  done
  [ "${#pin_list[@]}" -lt 2 ] || echo "$who: the keys of ${#pin_list[@]} PINs signed"
}

# ---- what some rows do besides ----

# pkcs15-init in this row's reader with each option list given, in turn.
pkcs15_init_steps() {
  local step
  for step in "$@"; do
    # shellcheck disable=SC2086 # the step's options
    timeout 120 pkcs15-init --reader "$reader" $step >"$work/init.txt" 2>&1 ||
      { cat "$work/init.txt"; echo "pkcs15-init $step failed"; return 1; }
  done
}

# A certificate of the test's own authority for the public key ID that
# pkcs15-init made on the card, as PEM in OUT and as DER among the card's
# certificates.
certify_card_key() {
  local id=$1 out=$2
  timeout 60 pkcs15-tool --reader "$reader" --read-public-key "$id" -o "$work/card-$id.pem" >/dev/null 2>&1 ||
    { echo "pkcs15-tool did not read public key $id"; return 1; }
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox test authority" -days 2 \
    -out "$work/ca.pem" >/dev/null 2>&1 || return 1
  openssl x509 -new -subj "/CN=made by pkcs15-init" -days 2 -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -force_pubkey "$work/card-$id.pem" -out "$out" >/dev/null 2>&1 &&
    openssl x509 -in "$out" -outform DER -out "$work/certs/card-$id.der"
}

# OpenSC's pkcs15-init personalises the blank MyEID card: the application,
# a user PIN, an RSA and an EC key generated on the card, a certificate.
before_myeid() {
  local so=87654321 so_puk=12345678 pin=1234 puk=11223344 step
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox MyEID" -days 30 \
    -out "$work/myeid.pem" >/dev/null 2>&1 || return 1
  pkcs15_init_steps \
    "--create-pkcs15 --so-pin $so --so-puk $so_puk --pin $pin --puk $puk --label vemox-MyEID" \
    "--store-pin --auth-id 01 --label User-PIN --pin $pin --puk $puk --so-pin $so" \
    "--generate-key rsa/2048 --auth-id 01 --id 45 --label RSA-key --pin $pin --so-pin $so" \
    "--generate-key ec/prime256v1 --auth-id 01 --id 46 --label EC-key --pin $pin --so-pin $so" \
    "--store-certificate $work/myeid.pem --id 47 --label Certificate --pin $pin --so-pin $so" \
    "--finalize --so-pin $so" || return 1
  simcmd activated && [ "$sim_reply" = "ok yes" ] || { echo "the applet is not operational: $sim_reply"; return 1; }
  echo "personalised by pkcs15-init"
  # CARDS_MYEID_DUMP=DIR keeps the files OpenSC wrote (tests/data/pkcs15-opensc
  # holds such files).
  if [ -n "${CARDS_MYEID_DUMP:-}" ]; then
    mkdir -p "$CARDS_MYEID_DUMP" && simcmd dump "$CARDS_MYEID_DUMP" || return 1
  fi
  # The card's SetCOS-based commands sign with RSA keys only.
  skip_vemox_types="ec"
}

# The library's PKCS#15 writers put back every entry of the directory files
# and the TokenInfo OpenSC wrote; OpenSC lists the same objects from them
# and still signs.
after_myeid() {
  timeout 60 pkcs15-tool --reader "$reader" -D >"$work/dump.txt" 2>&1 || { cat "$work/dump.txt"; return 1; }
  local file
  for file in 50154402:prkdf 50154404:pukdf 50154403:cdf 50155032:tokeninfo; do
    simcmd rewrite "${file%%:*}" "${file#*:}" || return 1
  done
  timeout 60 pkcs15-tool --reader "$reader" -D >"$work/dump-again.txt" 2>&1 || { cat "$work/dump-again.txt"; return 1; }
  diff <(grep -v "Last update" "$work/dump.txt") <(grep -v "Last update" "$work/dump-again.txt") ||
    { echo "OpenSC reads the rewritten files differently"; return 1; }
  local slot
  slot="$(find_slot "$opensc_module" "")"
  timeout 60 pkcs11-tool --module "$opensc_module" --slot "$slot" --login --pin 1234 --sign --id 45 \
    -m SHA256-RSA-PKCS -i "$work/data.bin" -o "$work/again.sig" >"$work/again.txt" 2>&1 ||
    { cat "$work/again.txt"; echo "OpenSC did not sign after the rewrite"; return 1; }
  openssl dgst -sha256 -verify "$work/opensc-0-45.pem" -signature "$work/again.sig" "$work/data.bin" >/dev/null ||
    { echo "OpenSC's signature after the rewrite does not verify"; return 1; }
  echo "OpenSC reads and signs after the library's PKCS#15 writers rewrote the directory files"
}

# No CardOS or IAS-ECC card is personalised so: OpenSC 0.23's cardos
# driver has no secured administrative commands (class 84 with the
# administration key's MAC, which the CardOS cards take alone), so file
# creation in the MF is never allowed to it; its iasecc profile holds key
# templates only for the products it names, and this IAS-ECC application
# is none of them.
#
# OpenSC's pkcs15-init personalises the blank SetCOS 4.4 card (its
# setcos profile): the application, a user PIN, an RSA-1024 key made on
# the card (the longest the profile takes) and a certificate for it.
before_setcos_init() {
  local so=87654321 so_puk=12345678 pin=123456 puk=11223344
  pkcs15_init_steps \
    "--create-pkcs15 --so-pin $so --so-puk $so_puk --label vemox-SetCOS" \
    "--store-pin --auth-id 01 --label User-PIN --pin $pin --puk $puk --so-pin $so" \
    "--generate-key rsa/1024 --auth-id 01 --id 45 --label RSA-key --pin $pin --so-pin $so" || return 1
  certify_card_key 45 "$work/setcos.pem" || return 1
  pkcs15_init_steps "--store-certificate $work/setcos.pem --id 45 --label Certificate --pin $pin --so-pin $so" ||
    return 1
  echo "personalised by pkcs15-init"
}

# vemox.so makes an RSA key in a new container of the IDPrime MD card and
# writes a certificate for it, which the card then holds beside its issued
# one (both modules sign with both keys after).
before_idprime() {
  local slot
  slot="$(find_slot "$module" "Identification")"
  [ -n "$slot" ] || { echo "vemox: no Identification token"; return 1; }
  timeout 120 pkcs11-tool --module "$module" --slot "$slot" --login --pin 123456 --keypairgen --key-type rsa:2048 \
    --id 31 --label "vemox key" >"$work/gen.txt" 2>&1 || { cat "$work/gen.txt"; return 1; }
  timeout 60 pkcs11-tool --module "$module" --slot "$slot" --read-object --type pubkey --id 31 -o "$work/new.der" \
    >/dev/null 2>&1 || { echo "vemox: no public key of the new key"; return 1; }
  openssl pkey -pubin -inform DER -in "$work/new.der" -out "$work/new.pem" || return 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox test authority" -days 2 \
    -out "$work/ca.pem" >/dev/null 2>&1 || return 1
  openssl x509 -new -subj "/CN=written by vemox" -days 2 -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -force_pubkey "$work/new.pem" -outform DER -out "$work/certs/written.der" >/dev/null 2>&1 || return 1
  timeout 60 pkcs11-tool --module "$module" --slot "$slot" --login --pin 123456 --write-object "$work/certs/written.der" \
    --type cert --id 31 --label "vemox certificate" >"$work/cert.txt" 2>&1 || { cat "$work/cert.txt"; return 1; }
  echo "vemox made a key and wrote its certificate"
}

# The FINEID version 3 card's PKCS#15 files: those OpenSC's pkcs15-init
# wrote to a MyEID card, its EC key's entries alone in the key directories
# (OpenSC put the RSA key's first), no certificate.
prepare_fineid() {
  local data="$here/../data/pkcs15-opensc" dir="$work/fineid" file
  mkdir -p "$dir"
  for file in dir odf tokeninfo aodf; do cp "$data/myeid-$file.bin" "$dir/$file.bin" || return 1; done
  { dd if="$data/myeid-prkdf.bin" bs=1 skip=54 count=53 2>/dev/null; head -c 512 /dev/zero; } >"$dir/prkdf.bin"
  { dd if="$data/myeid-pukdf.bin" bs=1 skip=50 count=45 2>/dev/null; head -c 512 /dev/zero; } >"$dir/pukdf.bin"
  head -c 512 /dev/zero >"$dir/cdf.bin"
}

# A key imported through vemox.so onto the SetCOS card signs, and no file
# the card reads out holds its private value.
after_setcos() {
  local slot=$vemox_slot pin=${pins%%;*} prime
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/import.pem" 2>/dev/null || return 1
  openssl pkey -in "$work/import.pem" -outform DER -out "$work/import.der" || return 1
  openssl pkey -in "$work/import.pem" -pubout -out "$work/import.pub" || return 1
  timeout 60 pkcs11-tool --module "$module" --slot "$slot" --login --pin "$pin" --write-object "$work/import.der" \
    --type privkey --id 4b07 --label "Imported key" >"$work/import.txt" 2>&1 || { cat "$work/import.txt"; return 1; }
  timeout 60 pkcs11-tool --module "$module" --slot "$slot" --login --pin "$pin" --sign --id 4b07 -m SHA256-RSA-PKCS \
    -i "$work/data.bin" -o "$work/import.sig" >"$work/import-sign.txt" 2>&1 ||
    { cat "$work/import-sign.txt"; echo "the imported key did not sign"; return 1; }
  openssl dgst -sha256 -verify "$work/import.pub" -signature "$work/import.sig" "$work/data.bin" >/dev/null ||
    { echo "the imported key's signature does not verify"; return 1; }
  # Every file OpenSC can read out of the card after the PIN, searched for
  # the key's first prime.
  prime="$(openssl rsa -in "$work/import.pem" -noout -text 2>/dev/null |
    awk '/^prime1:/ { on = 1; next } /^prime2:/ { on = 0 } on' | tr -d ' :\n' | sed 's/^00//' | cut -c1-32)"
  [ ${#prime} -eq 32 ] || { echo "no prime to look for"; return 1; }
  local paths path
  paths="$(timeout 60 pkcs15-tool --reader "$reader" -D 2>/dev/null | awk '/Path *:/ { print $3 }' | sort -u)"
  for path in 3F0050154D01 $paths; do
    timeout 30 opensc-tool --reader "$reader" -s 00A4080004"${path:4:8}"00 -s 00B0000000 2>/dev/null |
      tr -d ' \n' | grep -qi "$prime" && { echo "file $path holds the private key"; return 1; }
  done
  echo "imported key signed; no file read holds it"
}

run_row() {
  local name=$1 program=$2 options=$3 assignment=$4 label=$6 driver=$7 opensc_label=$8 flags=$9
  pins=$5
  sim="$build/$program"
  [ -f "$sim" ] || { echo "missing $sim"; return 1; }
  mkdir -p "$work/certs"
  # Nothing of the row before: its keys, certificates, signatures.
  rm -f "$work"/certs/* "$work"/vemox[-.]* "$work"/opensc[-.]*
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/hash.bin"
  { printf '3031300d060960864801650304020105000420' | xxd -r -p; cat "$work/hash.bin"; } >"$work/digest-info.bin"
  { printf '3021300906052b0e03021a05000414' | xxd -r -p; openssl dgst -sha1 -binary "$work/data.bin"; } >"$work/sha1-info.bin"
  [[ "$options" != *@FINEID@* ]] || prepare_fineid || return 1
  options=${options//@CERTS@/$work/certs}
  # shellcheck disable=SC2086 # the row's options
  start_sim ${options//@FINEID@/$work/fineid} || return 1
  write_configs "$assignment"
  insert_card || return 1
  skip_vemox_types=""
  vemox_slot=""
  if declare -F "before_${name//-/_}" >/dev/null; then "before_${name//-/_}" || return 1; fi
  sign_slots vemox "$module" "$label" "$work/vemox.signed" || return 1
  if [ -n "$driver" ]; then compare_opensc || return 1; fi
  if declare -F "after_${name//-/_}" >/dev/null; then "after_${name//-/_}" || return 1; fi
}

# OpenSC on the same card: its own driver, the keys signing, the same keys
# and certificates.
compare_opensc() {
  local long
  long="$(OPENSC_CONF=/dev/null opensc-tool --list-drivers 2>/dev/null | awk -v d="$driver" '$1 == d { $1 = ""; sub(/^ +/, ""); print }')"
  [ -n "$long" ] || { echo "OpenSC has no $driver driver"; return 1; }
  timeout 20 opensc-tool -v --reader "$reader" -n >"$work/driver.txt" 2>&1
  grep -qF "Using card driver $long." "$work/driver.txt" ||
    { cat "$work/driver.txt"; echo "OpenSC did not choose its $driver driver ($long)"; return 1; }
  sign_slots opensc "$opensc_module" "$opensc_label" "$work/opensc.signed" || return 1
  # The keys vemox signed with are OpenSC's too, with the same public key
  # (and label), and so are its certificates.
  local fields='$1 "|" $4' cert_fields='$1 "|" $2'
  [ "$flags" = labels ] && fields='$1 "|" $3 "|" $4'
  [ "$flags" = keys ] && fields='$4' && cert_fields='$2'
  local kind
  for kind in signed:keys signed.certs:certificates; do
    local file=${kind%%:*} what=${kind#*:} pick=$fields
    [ "$what" = certificates ] && pick=$cert_fields
    awk -F'|' "{ print $pick }" "$work/vemox.$file" | sort -u >"$work/vemox.compare"
    awk -F'|' "{ print $pick }" "$work/opensc.$file" | sort -u >"$work/opensc.compare"
    comm -23 "$work/vemox.compare" "$work/opensc.compare" >"$work/missing.txt"
    [ ! -s "$work/missing.txt" ] || { echo "$what of vemox that OpenSC shows otherwise:"; cat "$work/missing.txt"; return 1; }
  done
  echo "OpenSC ($driver) shows the same keys and certificates"
}

rows=("$@")
[ ${#rows[@]} -gt 0 ] || for row in "${table[@]}"; do rows+=("${row%%|*}"); done
passed=0
failed=0
for want in "${rows[@]}"; do
  line=""
  for row in "${table[@]}"; do [ "${row%%|*}" = "$want" ] && line=$row; done
  [ -n "$line" ] || { echo "unknown row '$want'"; failed=$((failed + 1)); continue; }
  IFS='|' read -r name program options assignment pin label driver opensc_label flags <<<"$line"
  echo "-- $name"
  reader=""
  : >"$work/sim.err"
  start=$SECONDS
  if run_row "$name" "$program" "$options" "$assignment" "$pin" "$label" "$driver" "$opensc_label" "$flags" \
    >"$work/$name.log" 2>&1; then
    grep -E "sign|shows|personalised|wrote|reads" "$work/$name.log"
    echo "ok $name ($((SECONDS - start)) s)"
    passed=$((passed + 1))
  else
    cat "$work/$name.log"
    [ -s "$work/sim.err" ] && { echo "simulator errors:"; cat "$work/sim.err"; }
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
  stop_sim
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
