#!/usr/bin/env bash
# OpenSC's mcrd driver (MICARDO / EstEID 3.x) on the EstEID simulator
# (vemox-esteid-sim) behind a vpcd reader of the test pcscd: pkcs15-tool
# lists the card's two certificates and reads them as the card holds them,
# and pkcs11-tool with opensc-pkcs11.so signs with both keys, the
# signatures checked by openssl against the certificates' keys.
#
# Usage: esteid-opensc.sh BUILD_DIR
# Exit code 0 when every check passed, 1 when one failed, 77 when a tool or
# the test pcscd is missing (the test is skipped).
set -uo pipefail

build="${1:-}"
opensc_module="${OPENSC_MODULE:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}"
here="$(cd "$(dirname "$0")" && pwd)"
digest_info_prefix="3031300d060960864801650304020105000420"

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool pkcs15-tool opensc-tool openssl xxd timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$opensc_module" ] || skip "OpenSC's module $opensc_module is not installed"
sim="$build/vemox-esteid-sim"
[ -f "$sim" ] || die "missing $sim"
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || skip "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-esteid-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work/certs" "$root/home"
cleanup() {
  stop_sim
  if [ "${ESTEID_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
export HOME="$root/home"
export OPENSC_CONF="$root/opensc.conf"

. "$here/../sim/sim-host.sh"

# OpenSC sees only this check's reader and takes the card with mcrd.
write_config() {
  local others
  others="$(awk -F'\t' -v mine="$reader" '$2 != mine { printf "%s\"%s\"", sep, $2; sep = ", " }' "$pcsc_dir/readers")"
  {
    echo 'app default {'
    echo '  card_drivers = mcrd, default;'
    echo '  framework pkcs15 { use_file_caching = no; }'
    [ -z "$others" ] || echo "  reader_driver pcsc { ignored_readers = $others; }"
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

p11() { timeout 60 pkcs11-tool --module "$opensc_module" "$@"; }

# The slot of the token whose label holds the text (OpenSC names a slot
# after its PIN), else the first slot with a token.
slot_for() {
  local want=$1 listing
  listing="$(p11 -L 2>/dev/null)"
  printf '%s\n' "$listing" | awk -v want="$want" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
    /token label/ { if (first == "") first = id; if (index($0, want)) { print id; found = 1; exit } }
    END { if (!found && first != "") print first }'
}

check_mcrd() {
  start_sim --certs "$work/certs" || return 1
  write_config
  insert_card || return 1
  local name
  for name in auth sign; do
    openssl x509 -inform DER -in "$work/certs/$name.der" -pubkey -noout >"$work/$name.pem" || return 1
  done

  # The card is OpenSC's EstEID: two certificates under their fixed names.
  timeout 60 pkcs15-tool --reader "$reader" --list-certificates >"$work/certs.txt" 2>&1 || { cat "$work/certs.txt"; return 1; }
  cat "$work/certs.txt"
  grep -q "Isikutuvastus" "$work/certs.txt" || { echo "no authentication certificate listed"; return 1; }
  grep -q "Allkirjastamine" "$work/certs.txt" || { echo "no signature certificate listed"; return 1; }
  local id
  for id in 01:auth 02:sign; do
    timeout 60 pkcs15-tool --reader "$reader" --read-certificate "${id%%:*}" -o "$work/read-${id#*:}.pem" >/dev/null 2>&1 ||
      { echo "certificate ${id%%:*} not read"; return 1; }
    openssl x509 -in "$work/read-${id#*:}.pem" -outform DER -out "$work/read-${id#*:}.der" || return 1
    cmp -s "$work/read-${id#*:}.der" "$work/certs/${id#*:}.der" || { echo "certificate ${id%%:*} differs from the card's"; return 1; }
  done
  echo "certificates listed and read"

  # Signatures with both keys through OpenSC's module.
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/hash.bin"
  { printf '%s' "$digest_info_prefix" | xxd -r -p; cat "$work/hash.bin"; } >"$work/digest-info.bin"
  local slot pin key
  for key in 01:1234:PIN1:auth 02:12345:PIN2:sign; do
    IFS=: read -r id pin label name <<<"$key"
    slot="$(slot_for "$label")"
    [ -n "$slot" ] || { echo "no token slot"; p11 -L; return 1; }
    p11 --slot "$slot" --login --pin "$pin" --sign --id "$id" -m RSA-PKCS \
      --input-file "$work/digest-info.bin" --output-file "$work/$name.sig" >"$work/sign-$name.txt" 2>&1 ||
      { cat "$work/sign-$name.txt"; return 1; }
    openssl pkeyutl -verifyrecover -pubin -inkey "$work/$name.pem" -in "$work/$name.sig" -out "$work/$name.recovered" ||
      { echo "the $name signature does not verify"; return 1; }
    cmp -s "$work/$name.recovered" "$work/digest-info.bin" || { echo "the $name signature is over other data"; return 1; }
    echo "signed with key $id"
  done
  simcmd tries 1 && [ "$sim_reply" = "ok 3" ] || { echo "PIN1 tries: $sim_reply"; return 1; }
}

run_checks mcrd
