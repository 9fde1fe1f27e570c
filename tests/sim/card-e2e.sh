#!/usr/bin/env bash
# Every card family with a simulator, end to end through real components:
# the simulator behind a vpcd reader of the test pcscd, pkcs11-tool on
# vemox.so (slot list, login, a signature with each private key the token
# shows, verified by openssl against the key's certificate or public key),
# and, where OpenSC has a driver for the card, the same through
# opensc-pkcs11.so on the same card, OpenSC choosing its driver by itself,
# with the private keys of both modules compared (CKA_ID, public key, and
# label where both name keys alike). The MyEID card is personalised by
# OpenSC's pkcs15-init first; the SetCOS card also takes an imported key,
# which signs and which no readable file holds.
#
# Usage: card-e2e.sh BUILD_DIR [ROW...]   (default: every row)
# Exit code 0 when every row passed, 1 otherwise; a missing client or peer
# fails, it never passes silently.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

# One row per card: name | simulator | its options | vemox's [ATR]
# assignment (empty: the ATR alone) | PIN | text of vemox's token label
# (empty: the reader's first token) | OpenSC's driver (empty: none) | text
# of OpenSC's token label | what of the keys both modules show alike:
# "labels" iD, label and public key, "keys" the public key alone (the
# modules name the keys of that card differently), empty iD and public key.
# @CERTS@ is the folder the simulator writes its certificates to; @FINEID@
# the PKCS#15 files of the FINEID card (made by prepare_fineid).
table=(
  "piv|vemox-piv-sim|--certs @CERTS@||123456||PIV-II||keys"
  "setcos|vemox-pkcs15-sim|--certs @CERTS@||123456|User PIN|setcos|User PIN|labels"
  "cardos43|vemox-pkcs15-sim|--cardos43 --certs @CERTS@||123456|User PIN|cardos|User PIN|labels"
  "cardos5|vemox-pkcs15-sim|--cardos5 --certs @CERTS@||123456|User PIN|cardos|User PIN|labels"
  "cosmopolic|vemox-pkcs15-sim|--cosmopolic --certs @CERTS@||123456|User PIN|||"
  "esteid|vemox-esteid-sim|--certs @CERTS@||1234|PIN1|mcrd|PIN1|keys"
  "gemsafe|vemox-gemsafe-sim|--cert @CERTS@/cert.der|3B7D96000080318065B0831148C883009000,GemXpresso|123456||gemsafeV1||"
  "idprime|vemox-idprime-sim|--md830 --provision @CERTS@/issued.der --alias 56||123456|Identification|idprime||keys"
  "activid|vemox-appletcard-sim|--card activid --certs @CERTS@||12345678||||"
  "dotnet|vemox-dotnet-sim|--certs @CERTS@||1234||||"
  "myeid|vemox-myeid-sim|||1234||myeid||labels"
  "iasecc|vemox-iasecc-sim|--certs @CERTS@ --pin 123456||123456|User PIN|||"
  "fineid|vemox-myeid-sim|--fineid @FINEID@ --pin 1234 --puk 11223344||1234||||"
)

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

# The slot of MODULE in this row's reader whose token label holds TEXT
# (any token when empty), waiting 20 s at the most.
find_slot() {
  local mod=$1 text=$2 found=""
  for _ in $(seq 1 40); do
    found="$(timeout 60 pkcs11-tool --module "$mod" -L 2>/dev/null | awk -v want="$reader" -v text="$text" '
      /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); mine = index($0, want) > 0 }
      mine && /token label/ { label = $0; sub(/^[^:]*: */, "", label); if (index(label, text)) { print id; exit } }')"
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

# The public key of key ID through MODULE in SLOT, as PEM in OUT: from the
# certificate of that iD when the token has one, else its public key.
public_key() {
  local mod=$1 slot=$2 id=$3 out=$4
  if timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --read-object --type cert --id "$id" \
    -o "$out.cert" >/dev/null 2>&1 && openssl x509 -inform DER -in "$out.cert" -pubkey -noout >"$out" 2>/dev/null; then
    return 0
  fi
  timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --read-object --type pubkey --id "$id" \
    -o "$out.der" >/dev/null 2>&1 && openssl pkey -pubin -inform DER -in "$out.der" -out "$out" 2>/dev/null
}

# Login, then a signature with each private key of the token in SLOT of
# MODULE, verified by openssl; "ID|TYPE|LABEL|KEY HASH" lines of every key in
# OUT. WHO names the module in messages.
sign_all() {
  local who=$1 mod=$2 slot=$3 pin=$4 out=$5 id type label mechanism format input
  OPENSC_DEBUG=${CARDS_OPENSC_DEBUG:-0} timeout 60 pkcs11-tool --module "$mod" --slot "$slot" --login --pin "$pin" -O \
    >"$work/$who.objects" 2>&1 ||
    { cat "$work/$who.objects"; echo "$who: no listing after login"; return 1; }
  private_keys "$work/$who.objects" >"$work/$who.keys"
  [ -s "$work/$who.keys" ] || { cat "$work/$who.objects"; echo "$who: no private key"; return 1; }
  : >"$out"
  while IFS='|' read -r id type label signs; do
    public_key "$mod" "$slot" "$id" "$work/$who-$id.pem" || { echo "$who: no public key for $id"; return 1; }
    printf '%s|%s|%s|%s\n' "$id" "$type" "$label" \
      "$(openssl pkey -pubin -in "$work/$who-$id.pem" -outform DER | openssl dgst -sha256 -r | cut -c1-16)" >>"$out"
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
        --pin "$pin" --sign --id "$id" -m "$mechanism" $format -i "$work/$input" -o "$work/$who-$id.sig" \
        >>"$work/$who-$id.sign" 2>&1 && { signed="$mechanism, $digest"; break; }
      grep -q "CKR_MECHANISM_INVALID\|CKR_ARGUMENTS_BAD\|CKR_DATA_LEN_RANGE" "$work/$who-$id.sign" || break
    done
    if [ -z "$signed" ] && [ "$who" = opensc ] && grep -q "CKR_MECHANISM_INVALID" "$work/$who-$id.sign"; then
      # The peer's own limits (OpenSC 0.23 has no ECDSA on CardOS 5 and only
      # P-384 ECDSA on EstEID cards): said, not failed.
      echo "$who: key $id ($type): the module offers no signature mechanism for it"
      continue
    fi
    [ -n "$signed" ] || { cat "$work/$who-$id.sign"; echo "$who: key $id ($type) did not sign"; return 1; }
    openssl dgst "-$digest" -verify "$work/$who-$id.pem" -signature "$work/$who-$id.sig" "$work/data.bin" >/dev/null ||
      { echo "$who: the signature of key $id does not verify"; return 1; }
    echo "$who: key $id ($type, '$label') signed ($signed), verified"
  done <"$work/$who.keys"
}

# OpenSC's pkcs15-init personalises the blank MyEID card: the application,
# a user PIN, an RSA and an EC key generated on the card, a certificate.
personalise_myeid() {
  local so=87654321 so_puk=12345678 pin=1234 puk=11223344 step
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox MyEID" -days 30 \
    -out "$work/myeid.pem" >/dev/null 2>&1 || return 1
  for step in \
    "--create-pkcs15 --so-pin $so --so-puk $so_puk --pin $pin --puk $puk --label vemox-MyEID" \
    "--store-pin --auth-id 01 --label User-PIN --pin $pin --puk $puk --so-pin $so" \
    "--generate-key rsa/2048 --auth-id 01 --id 45 --label RSA-key --pin $pin --so-pin $so" \
    "--generate-key ec/prime256v1 --auth-id 01 --id 46 --label EC-key --pin $pin --so-pin $so" \
    "--store-certificate $work/myeid.pem --id 47 --label Certificate --pin $pin --so-pin $so" \
    "--finalize --so-pin $so"; do
    # shellcheck disable=SC2086 # the step's options
    timeout 120 pkcs15-init --reader "$reader" $step >"$work/init.txt" 2>&1 ||
      { cat "$work/init.txt"; echo "pkcs15-init $step failed"; return 1; }
  done
  echo "personalised by pkcs15-init"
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
import_key() {
  local slot=$1 pin=$2 prime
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
  local name=$1 program=$2 options=$3 assignment=$4 pin=$5 label=$6 driver=$7 opensc_label=$8 flags=$9
  sim="$build/$program"
  [ -f "$sim" ] || { echo "missing $sim"; return 1; }
  mkdir -p "$work/certs"
  rm -f "$work"/certs/* "$work"/*.keys "$work"/*.signed "$work"/*.sign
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
  if [ "$name" = myeid ]; then
    personalise_myeid || return 1
    # The card's SetCOS-based commands sign with RSA keys only.
    skip_vemox_types="ec"
  fi
  local slot
  slot="$(find_slot "$module" "$label")"
  [ -n "$slot" ] || { timeout 60 pkcs11-tool --module "$module" -L; echo "vemox: no token '$label' in '$reader'"; return 1; }
  sign_all vemox "$module" "$slot" "$pin" "$work/vemox.signed" || return 1
  if [ -n "$driver" ]; then compare_opensc || return 1; fi
  [ "$name" != setcos ] || import_key "$slot" "$pin"
}

# OpenSC on the same card: its own driver, the keys signing, the same keys.
compare_opensc() {

  local long
  long="$(OPENSC_CONF=/dev/null opensc-tool --list-drivers 2>/dev/null | awk -v d="$driver" '$1 == d { $1 = ""; sub(/^ +/, ""); print }')"
  [ -n "$long" ] || { echo "OpenSC has no $driver driver"; return 1; }
  timeout 20 opensc-tool -v --reader "$reader" -n >"$work/driver.txt" 2>&1
  grep -qF "Using card driver $long." "$work/driver.txt" ||
    { cat "$work/driver.txt"; echo "OpenSC did not choose its $driver driver ($long)"; return 1; }
  local oslot
  oslot="$(find_slot "$opensc_module" "$opensc_label")"
  [ -n "$oslot" ] || { timeout 60 pkcs11-tool --module "$opensc_module" -L; echo "OpenSC: no token in '$reader'"; return 1; }
  sign_all opensc "$opensc_module" "$oslot" "$pin" "$work/opensc.signed" || return 1
  # The keys vemox signed with are OpenSC's too, with the same public key
  # (and label).
  local fields='$1 "|" $4'
  [ "$flags" = labels ] && fields='$1 "|" $3 "|" $4'
  [ "$flags" = keys ] && fields='$4'
  awk -F'|' "{ print $fields }" "$work/vemox.signed" | sort >"$work/vemox.compare"
  awk -F'|' "{ print $fields }" "$work/opensc.signed" | sort >"$work/opensc.compare"
  comm -23 "$work/vemox.compare" "$work/opensc.compare" >"$work/missing.txt"
  [ ! -s "$work/missing.txt" ] || { echo "keys of vemox that OpenSC shows otherwise:"; cat "$work/missing.txt"; return 1; }
  echo "OpenSC ($driver) shows the same keys"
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
    grep -E "sign|shows|personalised" "$work/$name.log"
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
