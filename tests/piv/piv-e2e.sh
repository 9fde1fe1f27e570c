#!/usr/bin/env bash
# The PIV card through real components: the PIV simulator (vemox-piv-sim)
# behind a vpcd reader of the test pcscd, OpenSC's PKCS#11 module and
# vemox.so as the modules of pkcs11-tool and of NSS, openssl checking what
# the card signed, decrypted and derived.
#
# Usage: piv-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: opensc nss vemox (default: all). Each check has a
#         card of its own, reported as "ok NAME" or "FAIL NAME"; the run
#         ends with a summary line.
# Exit code 0 when every check passed, 1 when one failed, 77 when a client
# or the test pcscd is missing (the test is skipped).
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(opensc nss vemox)

user_pin="123456"
factory_key="010203040506070801020304050607080102030405060708"
opensc_module="${OPENSC_MODULE:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}"
here="$(cd "$(dirname "$0")" && pwd)"
# A DigestInfo of SHA-256 is this prefix and the digest.
digest_info_prefix="3031300d060960864801650304020105000420"

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool openssl certutil modutil xxd timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$opensc_module" ] || skip "OpenSC's module $opensc_module is not installed"
vemox_module="$build/vemox.so"
sim="$build/vemox-piv-sim"
for file in "$vemox_module" "$sim"; do [ -f "$file" ] || die "missing $file"; done
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || skip "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-piv-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home"
cleanup() {
  stop_sim
  if [ "${PIV_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else rm -rf "$root"; fi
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
# reader detection at start; PIV_TRACE=1 writes its trace to work/trace.txt.
# write_config [SMARTCARD-PIV-LINES]
write_config() {
  printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n' \
    >"$root/Vemox/vemox.cfg"
  printf '[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "$reader" \
    >>"$root/Vemox/vemox.cfg"
  [ -z "${1:-}" ] || printf '[SmartCard PIV]\n%b' "$1" >>"$root/Vemox/vemox.cfg"
  if [ "${PIV_TRACE:-0}" = 1 ]; then printf '[Trace]\nPath=%s\n' "$work/trace.txt" >>"$root/Vemox/vemox.cfg"; fi
  local others
  others="$(awk -F'\t' -v mine="$reader" '$2 != mine { printf "%s\"%s\"", sep, $2; sep = ", " }' "$pcsc_dir/readers")"
  {
    echo 'app default {'
    echo '  card_drivers = PIV-II;'
    echo '  framework pkcs15 { use_file_caching = no; }'
    [ -z "$others" ] || echo "  reader_driver pcsc { ignored_readers = $others; }"
    echo '}'
  } >"$OPENSC_CONF"
}

module=""
use_module() {
  case "$1" in
    opensc) module="$opensc_module" ;;
    vemox) module="$vemox_module" ;;
  esac
}
p11() { timeout 60 pkcs11-tool --module "$module" "$@"; }

# The first slot of the reader that holds a token, from the "Slot N (0x..):
# NAME" lines of the list; empty when none does.
slot=""
find_token_slot() {
  slot="$(p11 -L 2>/dev/null | awk -v want="$reader" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); line = $0; sub(/^[^:]*: */, "", line); mine = index(line, want) == 1 }
    mine && /token label/ { print id; exit }')"
  [ -n "$slot" ]
}
wait_token() {
  for _ in $(seq 1 40); do
    find_token_slot && return 0
    sleep 0.5
  done
  echo "no token in '$reader' within 20 s"
  return 1
}
token_flags() { p11 --slot "$slot" -T 2>/dev/null | awk -F': *' '/token flags/ { print $2 }'; }
login() { p11 --slot "$slot" --login --pin "$user_pin" "$@"; }

insert_card() {
  simcmd insert || return 1
  wait_token
}

# The objects the module lists, and the ID of the certificate whose subject
# names the common name (the key beside it has the same ID).
list_objects() {
  p11 --slot "$slot" --login --pin "$user_pin" -O >"$work/objects.txt" 2>&1 || { cat "$work/objects.txt"; return 1; }
}
id_of() {
  awk -v cn="CN=$1" '
    /^[A-Za-z]/ { cert = index($0, "Certificate Object") == 1; subject = "" }
    cert && /subject:/ { subject = $0 }
    cert && /ID:/ && index(subject, cn) { sub(/^.*ID: */, ""); print; exit }' "$work/objects.txt"
}
# The card's key pairs and certificates, each listed with the right ID.
check_listing() {
  list_objects || return 1
  local cn id count
  for cn in "PIV Authentication" "Digital Signature" "Key Management" "Card Authentication" \
    "Retired Key Management 1"; do
    id="$(id_of "$cn")"
    [ -n "$id" ] || { cat "$work/objects.txt"; echo "no certificate '$cn'"; return 1; }
    count="$(grep -c "ID: *$id\$" "$work/objects.txt")"
    [ "$count" -ge 3 ] || { echo "'$cn' (ID $id): $count objects, want certificate, private and public key"; return 1; }
  done
  grep -q "Private Key Object; RSA" "$work/objects.txt" || return 1
  grep -q "Private Key Object; EC" "$work/objects.txt" || return 1
  # The certificate as the module reads it is the card's.
  id="$(id_of "PIV Authentication")"
  p11 --slot "$slot" --read-object --type cert --id "$id" -o "$work/read.der" || return 1
  cmp "$work/certs/9a.der" "$work/read.der"
}

prepare_data() {
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/hash.bin"
  { printf '%s' "$digest_info_prefix" | xxd -r -p; cat "$work/hash.bin"; } >"$work/digest-info.bin"
  local ref
  for ref in 9a 9c 9d 9e 82; do
    openssl x509 -inform DER -in "$work/certs/$ref.der" -pubkey -noout >"$work/$ref.pem" || return 1
  done
}

# RSA-2048 (PKCS#1 v1.5 over a DigestInfo) and P-256 (ECDSA over the hash),
# each verified by openssl with the certificate's key.
check_signatures() {
  local id
  id="$(id_of "PIV Authentication")"
  login --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$work/rsa.sig" || return 1
  openssl dgst -sha256 -verify "$work/9a.pem" -signature "$work/rsa.sig" "$work/data.bin" || return 1
  id="$(id_of "Digital Signature")"
  login --sign -m ECDSA --id "$id" -f openssl -i "$work/hash.bin" -o "$work/ec.sig" || return 1
  openssl pkeyutl -verify -pubin -inkey "$work/9c.pem" -in "$work/hash.bin" -sigfile "$work/ec.sig"
}

# openssl encrypts with the key-management certificate's key (PKCS#1
# v1.5), the card decrypts.
check_decrypt() {
  local id
  id="$(id_of "Key Management")"
  head -c 32 /dev/urandom >"$work/secret.bin"
  openssl pkeyutl -encrypt -pubin -inkey "$work/9d.pem" -in "$work/secret.bin" -out "$work/secret.enc" || return 1
  login --decrypt -m RSA-PKCS --id "$id" -i "$work/secret.enc" -o "$work/secret.dec" || return 1
  cmp "$work/secret.bin" "$work/secret.dec"
}

# ECDH with the retired P-256 key-management key and a peer key openssl
# makes: the module's secret is openssl's.
check_derive() {
  local id
  id="$(id_of "Retired Key Management 1")"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/peer.pem" 2>/dev/null || return 1
  openssl pkey -in "$work/peer.pem" -pubout -outform DER -out "$work/peer.der" || return 1
  openssl pkeyutl -derive -inkey "$work/peer.pem" -peerkey "$work/82.pem" -out "$work/shared.want" || return 1
  login --derive -m ECDH1-DERIVE --id "$id" -i "$work/peer.der" -o "$work/shared.got" || return 1
  cmp "$work/shared.want" "$work/shared.got"
}

# NSS sees the card's certificates through the module: each one the card
# holds is among those it lists.
check_nss_with() {
  local db="$root/nss-$1"
  rm -rf "$db"
  mkdir -p "$db" "$db/certs"
  certutil -N -d "sql:$db" --empty-password </dev/null || return 1
  modutil -dbdir "sql:$db" -add "piv-$1" -libfile "$module" -force </dev/null >/dev/null || return 1
  timeout 60 certutil -L -h all -d "sql:$db" </dev/null 2>/dev/null | tee "$work/nss.txt"
  # A certificate is read by its nickname "TOKEN:LABEL" from its token,
  # which wants the PIN.
  printf '%s\n' "$user_pin" >"$db/pin"
  local nickname n=0 file found
  while IFS= read -r nickname; do
    n=$((n + 1))
    timeout 60 certutil -L -d "sql:$db" -f "$db/pin" -h "${nickname%%:*}" -n "$nickname" -a </dev/null \
      >"$db/certs/$n.pem" || return 1
    openssl x509 -in "$db/certs/$n.pem" -outform DER -out "$db/certs/$n.der" || return 1
  done < <(sed -n 's/^\(.*[^ ]\) \{2,\}[a-zA-Z]*,[a-zA-Z]*,[a-zA-Z]*$/\1/p' "$work/nss.txt")
  for file in "$work/certs"/9?.der "$work/certs/82.der"; do
    found=0
    for got in "$db/certs"/*.der; do cmp -s "$file" "$got" && found=1; done
    [ "$found" = 1 ] || { echo "NSS does not list the certificate $(basename "$file")"; return 1; }
  done
}

start_card() {
  mkdir -p "$work/certs"
  rm -f "$work/certs"/*
  start_sim --certs "$work/certs" "$@" || return 1
  write_config "${config_lines:-}"
  insert_card || return 1
  prepare_data
}

# ---- the checks ----

# OpenSC's PIV driver reads the simulated card: the same certificates and
# keys, a login, RSA and EC signatures, decryption and ECDH.
check_opensc() {
  use_module opensc
  start_card || return 1
  check_listing || return 1
  check_signatures || return 1
  check_decrypt || return 1
  check_derive
}

# NSS with OpenSC's module.
check_nss() {
  use_module opensc
  start_card || return 1
  check_nss_with opensc
}

# vemox.so on the PIV card.
check_vemox() {
  use_module vemox
  start_card || return 1
  check_listing || return 1
  check_signatures || return 1
  check_decrypt || return 1
  check_derive || return 1
  check_nss_with vemox
}

# ---- the run ----

echo "== PIV end to end: vemox $vemox_module, OpenSC $opensc_module, pcscd $pcsc_dir"
run_checks "${checks[@]}"
