#!/usr/bin/env bash
# OpenSC's myeid driver on the MyEID simulator (vemox-myeid-sim) behind a
# vpcd reader of the test pcscd: pkcs15-init personalises the blank card
# (the PKCS#15 application, a user PIN, an RSA and an EC key generated on
# the card, a certificate) and activates it, pkcs15-tool lists it, and
# opensc-pkcs11.so signs with both keys, checked by openssl. The library's
# PKCS#15 writers then rewrite the directory files and the TokenInfo, and
# OpenSC reads the same objects from them. MYEID_DUMP=DIR dumps the files
# OpenSC wrote there (tests/data/pkcs15-opensc holds such files).
#
# Usage: myeid-opensc.sh BUILD_DIR
# Exit code 0 when every check passed, 1 when one failed, 77 when a tool or
# the test pcscd is missing (the test is skipped).
set -uo pipefail

build="${1:-}"
here="$(cd "$(dirname "$0")" && pwd)"

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs15-init pkcs15-tool pkcs11-tool opensc-tool openssl timeout; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
module=""
for candidate in /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so /usr/lib/opensc-pkcs11.so /usr/lib64/opensc-pkcs11.so; do
  [ -f "$candidate" ] && { module="$candidate"; break; }
done
[ -n "$module" ] || die "opensc-pkcs11.so is not installed"
sim="$build/vemox-myeid-sim"
[ -f "$sim" ] || die "missing $sim"
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || skip "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-myeid-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/home"
cleanup() {
  stop_sim
  if [ "${MYEID_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
export HOME="$root/home"
export OPENSC_CONF="$root/opensc.conf"

. "$here/../sim/sim-host.sh"

# OpenSC sees only this check's reader and takes the card with myeid.
write_config() {
  {
    echo 'app default {'
    echo "  debug = ${MYEID_DEBUG:-0};"
    echo "  debug_file = $work/opensc-debug.txt;"
    echo '  card_drivers = myeid;'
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

# One OpenSC step, its output kept in $work/NAME.txt and shown on failure.
step() {
  local name=$1
  shift
  if ! timeout 120 "$@" >"$work/$name.txt" 2>&1; then
    cat "$work/$name.txt"
    echo "step '$name' failed: $*"
    return 1
  fi
  echo "ok: $name"
}

so_pin=87654321
so_puk=12345678
user_pin=1234
user_puk=11223344

check_personalise() {
  start_sim || return 1
  write_config
  insert_card || return 1

  step name opensc-tool --reader "$reader" --name || return 1
  grep -q "MyEID" "$work/name.txt" || { cat "$work/name.txt"; echo "not taken by the myeid driver"; return 1; }

  step create pkcs15-init --reader "$reader" --create-pkcs15 --so-pin "$so_pin" --so-puk "$so_puk" \
    --pin "$user_pin" --puk "$user_puk" \
    --label "vemox MyEID" || return 1
  step store-pin pkcs15-init --reader "$reader" --store-pin --auth-id 01 --label "User PIN" \
    --pin "$user_pin" --puk "$user_puk" --so-pin "$so_pin" || return 1
  step rsa pkcs15-init --reader "$reader" --generate-key rsa/2048 --auth-id 01 --id 45 --label "RSA key" \
    --pin "$user_pin" --so-pin "$so_pin" || return 1
  step ec pkcs15-init --reader "$reader" --generate-key ec/prime256v1 --auth-id 01 --id 46 --label "EC key" \
    --pin "$user_pin" --so-pin "$so_pin" || return 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox MyEID check" -days 30 \
    -out "$work/cert.pem" >/dev/null 2>&1 || { echo "no certificate made"; return 1; }
  step certificate pkcs15-init --reader "$reader" --store-certificate "$work/cert.pem" --id 47 \
    --label "Certificate" --pin "$user_pin" --so-pin "$so_pin" || return 1
  step finalize pkcs15-init --reader "$reader" --finalize --so-pin "$so_pin" || return 1
  simcmd activated && [ "$sim_reply" = "ok yes" ] || { echo "the applet is not operational: $sim_reply"; return 1; }

  step dump pkcs15-tool --reader "$reader" -D || return 1
  cat "$work/dump.txt"
  for label in "User PIN" "RSA key" "EC key" "Certificate"; do
    grep -q "$label" "$work/dump.txt" || { echo "'$label' not listed"; return 1; }
  done

  # Signatures through OpenSC's PKCS#11 module, checked with the public keys
  # the card gives.
  head -c 1000 /dev/urandom >"$work/data"
  # The module's slot of this card (other readers of the test pcscd may
  # come and go while the check runs).
  step slots pkcs11-tool --module "$module" -L || return 1
  local slot
  slot="$(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = substr($3, 2, length($3) - 3) }
               /token label *: *vemox MyEID/ { print id; exit }' "$work/slots.txt")"
  [ -n "$slot" ] || { cat "$work/slots.txt"; echo "no slot holds the card's token"; return 1; }
  local id
  for id in 45:SHA256-RSA-PKCS 46:ECDSA-SHA256; do
    step "pub-${id%%:*}" pkcs15-tool --reader "$reader" --read-public-key "${id%%:*}" -o "$work/pub-${id%%:*}.pem" || return 1
    step "sign-${id%%:*}" pkcs11-tool --module "$module" --slot "$slot" --login --pin "$user_pin" --sign \
      --id "${id%%:*}" -m "${id#*:}" --signature-format openssl -i "$work/data" -o "$work/sig-${id%%:*}" || return 1
    openssl dgst -sha256 -verify "$work/pub-${id%%:*}.pem" -signature "$work/sig-${id%%:*}" "$work/data" ||
      { echo "signature ${id%%:*} does not verify"; return 1; }
  done
  echo "signatures verified"

  if [ -n "${MYEID_DUMP:-}" ]; then
    mkdir -p "$MYEID_DUMP"
    simcmd dump "$MYEID_DUMP" || return 1
    echo "files dumped: $sim_reply"
  fi

  # The library's PKCS#15 writers put back every entry of the directory
  # files and the TokenInfo; OpenSC lists the same objects from them and
  # still signs.
  local file
  for file in 50154402:prkdf 50154404:pukdf 50154403:cdf 50155032:tokeninfo; do
    simcmd rewrite "${file%%:*}" "${file#*:}" || return 1
    echo "rewritten ${file#*:}: $sim_reply"
  done
  step dump-again pkcs15-tool --reader "$reader" -D || return 1
  diff <(grep -v "Last update" "$work/dump.txt") <(grep -v "Last update" "$work/dump-again.txt") ||
    { echo "OpenSC reads the rewritten files differently"; return 1; }
  step sign-again pkcs11-tool --module "$module" --slot "$slot" --login --pin "$user_pin" --sign \
    --id 45 -m SHA256-RSA-PKCS -i "$work/data" -o "$work/sig-again" || return 1
  openssl dgst -sha256 -verify "$work/pub-45.pem" -signature "$work/sig-again" "$work/data" ||
    { echo "signature after the rewrite does not verify"; return 1; }
  echo "OpenSC reads what the library wrote"
}

run_checks personalise
