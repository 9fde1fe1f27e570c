#!/usr/bin/env bash
# The PIV card through real components: the PIV simulator (vemox-piv-sim)
# behind a vpcd reader of the test pcscd, OpenSC's PKCS#11 module and
# vemox.so as the modules of pkcs11-tool and of NSS, openssl checking what
# the card decrypted and derived (the signatures through both modules are
# the card table's, tests/sim/card-e2e.sh).
#
# Usage: piv-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: opensc nss vemox_list vemox_pin vemox_crypto
#         vemox_keygen vemox_yubikey vemox_hostile vemox_send vemox_rdp
#         (default: all). Each
#         check has a card of its own, reported as "ok NAME" or "FAIL
#         NAME"; the run ends with a summary line.
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(opensc nss vemox_list vemox_pin vemox_crypto vemox_keygen vemox_yubikey vemox_hostile vemox_send vemox_rdp)

user_pin="123456"
factory_key="010203040506070801020304050607080102030405060708"
opensc_module="${OPENSC_MODULE:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}"
here="$(cd "$(dirname "$0")" && pwd)"
# A DigestInfo of SHA-256 is this prefix and the digest.
digest_info_prefix="3031300d060960864801650304020105000420"

die() { echo "ERROR: $*" >&2; exit 1; }

[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool openssl certutil modutil xxd timeout; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
[ -f "$opensc_module" ] || die "OpenSC's module $opensc_module is not installed"
vemox_module="$build/vemox.so"
sim="$build/vemox-piv-sim"
for file in "$vemox_module" "$sim" "$build/vemox-pin-tries" "$build/vemox-rdp-harness"; do [ -f "$file" ] || die "missing $file"; done
pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
[ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-piv-XXXXXX")" || die "mktemp"
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/home"
cleanup() {
  ! declare -F stop_host >/dev/null || stop_host
  stop_sim
  if [ "${PIV_KEEP:-0}" = 1 ]; then echo "state root kept: $root"; else "$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"; fi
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
  {
    echo 'app default {'
    echo '  card_drivers = PIV-II;'
    echo '  framework pkcs15 { use_file_caching = no; }'
    opensc_reader_filter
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
wait_no_token() {
  for _ in $(seq 1 40); do
    find_token_slot || return 0
    sleep 0.5
  done
  echo "the token stayed in '$reader' for 20 s"
  return 1
}
login() { p11 --slot "$slot" --login --pin "$user_pin" "$@"; }
# The security officer's PIN of a PIV token is the management key: 0x and
# its hex digits.
so_login() { p11 --slot "$slot" --login --login-type so --so-pin "0x${so_key:-$factory_key}" "$@"; }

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
    [ -f "$work/certs/$ref.der" ] || continue
    openssl x509 -inform DER -in "$work/certs/$ref.der" -pubkey -noout >"$work/$ref.pem" || return 1
  done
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
  done < <(sed -n 's/^\(.*[^ ]\) \{1,\}[a-zA-Z]*,[a-zA-Z]*,[a-zA-Z]*$/\1/p' "$work/nss.txt")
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
# keys, a login, decryption and ECDH.
check_opensc() {
  use_module opensc
  start_card || return 1
  check_listing || return 1
  check_decrypt || return 1
  check_derive
}

# NSS with OpenSC's module.
check_nss() {
  use_module opensc
  start_card || return 1
  check_nss_with opensc
}

# vemox's settings for the card: the retired key-management slots 1 and 2
# shown beside the default objects.
vemox_lines="ShowObjects=0x3797\n"

# vemox.so lists the card's keys and certificates, and NSS sees them; then
# OpenSC's module reads the same card in the same run.
check_vemox_list() {
  use_module vemox
  config_lines="$vemox_lines" start_card || return 1
  p11 --slot "$slot" -T | tee "$work/token.txt"
  grep -q "token model *: .*PIV" "$work/token.txt" || { echo "not a PIV token"; return 1; }
  check_listing || return 1
  check_nss_with vemox || return 1
  use_module opensc
  wait_token || return 1
  check_listing
}

# A wrong PIN counts down on the card, and the token flags of the process
# that tried it follow; the right PIN gives all tries back; three wrong
# ones lock the PIN.
# The token flags after each login of one process: "PIN RV FLAGS" lines.
pin_tries() { timeout 60 "$build/vemox-pin-tries" "$module" "$reader" "$@"; }
flag_set() { [ $(($2 & $1)) -ne 0 ]; }
check_vemox_pin() {
  use_module vemox
  config_lines="$vemox_lines" start_card || return 1
  local wrong tries
  for tries in 2 1; do
    if p11 --slot "$slot" --login --pin "000$tries" -O >"$work/wrong.txt" 2>&1; then
      echo "a wrong PIN was taken"
      return 1
    fi
    grep -q "CKR_PIN_INCORRECT" "$work/wrong.txt" || { cat "$work/wrong.txt"; return 1; }
    simcmd tries || return 1
    [ "$sim_reply" = "ok $tries" ] || { echo "card tries: $sim_reply, want $tries"; return 1; }
  done
  login -O >/dev/null || { echo "the right PIN failed"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 3" ] || { echo "card tries after the right PIN: $sim_reply"; return 1; }
  local low=0x10000 final=0x20000 locked=0x40000 pin rv flags
  pin_tries 0000 1111 "$user_pin" | tee "$work/tries.txt" || return 1
  { read -r pin _ rv _ flags && [ "$rv" = 0xA0 ] && flag_set $low "$flags" && ! flag_set $final "$flags" &&
    read -r pin _ rv _ flags && [ "$rv" = 0xA0 ] && flag_set $final "$flags" &&
    read -r pin _ rv _ flags && [ "$rv" = 0x0 ] && ! flag_set $((low | final | locked)) "$flags"; } <"$work/tries.txt" ||
    { echo "the flags do not follow the tries"; return 1; }
  pin_tries 0000 1111 2222 | tee "$work/locked.txt" || return 1
  tail -1 "$work/locked.txt" | { read -r pin _ rv _ flags && flag_set $locked "$flags"; } ||
    { echo "the PIN is not shown locked"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 0" ] || { echo "card tries: $sim_reply"; return 1; }
  login -O >"$work/locked.txt" 2>&1 && return 1
  grep -q "CKR_PIN_LOCKED" "$work/locked.txt" || { cat "$work/locked.txt"; return 1; }
}

# Decryption and ECDH through vemox.so.
check_vemox_crypto() {
  use_module vemox
  config_lines="$vemox_lines" start_card || return 1
  list_objects || return 1
  check_decrypt || return 1
  check_derive
}

# A key pair generated on the card in the free card-authentication slot,
# a certificate for it written uncompressed; OpenSC's module then reads
# the certificate and signs with the new key.
check_vemox_keygen() {
  use_module vemox
  config_lines="${vemox_lines}CompressCertificate=0\n" start_card --free 9e || return 1
  simcmd key 9e && [ "$sim_reply" = "ok no" ] || { echo "9E is not free: $sim_reply"; return 1; }
  # Generation and writing need the management key.
  so_login --keypairgen --key-type EC:prime256v1 --id 9e --label "new key" | tee "$work/keygen.txt" || return 1
  simcmd key 9e && [ "$sim_reply" = "ok yes" ] || { echo "no key in 9E: $sim_reply"; return 1; }
  # The public key the module shows is the card's.
  simcmd pubkey 9e || return 1
  local point
  point="$(awk '/EC_POINT:/ { print $2; exit }' "$work/keygen.txt")"
  [ "${point,,}" = "044104${sim_reply#ok }" ] || { echo "EC_POINT $point, card ${sim_reply#ok }"; return 1; }
  { printf '3059301306072a8648ce3d020106082a8648ce3d030107034200' | xxd -r -p; printf '%s' "${point:4}" | xxd -r -p; } \
    >"$work/new-pub.der"
  openssl pkey -pubin -inform DER -in "$work/new-pub.der" -out "$work/new-pub.pem" || return 1
  # A certificate for the new key, from a test authority of our own.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
    -subj "/CN=vemox test writer" -days 2 -out "$work/ca.pem" 2>/dev/null || return 1
  openssl x509 -new -CA "$work/ca.pem" -CAkey "$work/ca.key" -force_pubkey "$work/new-pub.pem" \
    -subj "/O=vemox test/CN=Generated Card Authentication" -days 2 -outform DER -out "$work/new.der" || return 1
  so_login --write-object "$work/new.der" --type cert --id 9e --label "Generated Card Authentication" || return 1
  # Plain on the card: 70 L with the certificate, 71 00 (not compressed).
  simcmd object 5FC101 || return 1
  local want
  want="$(xxd -p "$work/new.der" | tr -d '\n')"
  [[ "${sim_reply#ok }" == 7082*"$want"7101* ]] || { echo "card object: $sim_reply"; return 1; }
  use_module opensc
  wait_token || return 1
  list_objects || return 1
  local id
  id="$(id_of "Generated Card Authentication")"
  [ -n "$id" ] || { cat "$work/objects.txt"; echo "OpenSC does not list the written certificate"; return 1; }
  p11 --slot "$slot" --read-object --type cert --id "$id" -o "$work/new-read.der" || return 1
  cmp "$work/new.der" "$work/new-read.der" || return 1
  login --sign -m ECDSA --id "$id" -f openssl -i "$work/hash.bin" -o "$work/new.sig" || return 1
  openssl pkeyutl -verify -pubin -inkey "$work/new-pub.pem" -in "$work/hash.bin" -sigfile "$work/new.sig"
}

# The YubiKey is reset through C_InitToken with a new management key (the
# security officer's PIN, 0x and 48 hex digits); the card then has the
# new key, and it authenticates where the factory key no longer does.
check_vemox_yubikey() {
  use_module vemox
  start_card --yubikey || return 1
  local new_key="00112233445566778899AABBCCDDEEFF0011223344556677"
  simcmd mgmkey "$factory_key" && [ "$sim_reply" = "ok yes" ] || { echo "not the factory key: $sim_reply"; return 1; }
  p11 --slot "$slot" --init-token --label "reset" --so-pin "0x$new_key" || return 1
  simcmd resets && [ "$sim_reply" = "ok 1" ] || { echo "card resets: $sim_reply"; return 1; }
  simcmd mgmkey "$new_key" && [ "$sim_reply" = "ok yes" ] || { echo "the new key is not set: $sim_reply"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 3" ] || { echo "PIN tries after the reset: $sim_reply"; return 1; }
  wait_token || return 1
  so_key="$new_key" so_login -O >/dev/null || { echo "the new key fails"; return 1; }
  if so_login -O >"$work/old.txt" 2>&1; then
    echo "the factory key still authenticates"
    return 1
  fi
  login -O >/dev/null || { echo "the factory PIN fails after the reset"; return 1; }
}

# A card that answers badly gets clean errors (no crash, no hang), and the
# slot works again afterwards.
check_vemox_hostile() {
  use_module vemox
  config_lines="$vemox_lines" start_card || return 1
  list_objects || return 1
  local id rc trap ins what
  id="$(id_of "PIV Authentication")"
  sign_rsa() { login --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$1"; }
  # COUNT commands each: a signature is sent in three chained parts, and
  # pkcs11-tool may try a failed one once more.
  local count
  for trap in "87 short 2" "87 long 2" "87 6F00 2" "87 1234 2" "87 6C10 2" "20 6A80 1" "20 6300 1"; do
    read -r ins what count <<<"$trap"
    simcmd trap "$ins" "$what" "$count" || return 1
    sign_rsa "$work/bad.sig" >"$work/bad.txt" 2>&1
    rc=$?
    echo "trap $trap: exit $rc"
    [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/bad.txt"; echo "not a clean failure"; return 1; }
    sign_rsa "$work/good.sig" >/dev/null 2>&1 || { echo "no signature after trap $trap"; return 1; }
    openssl dgst -sha256 -verify "$work/9a.pem" -signature "$work/good.sig" "$work/data.bin" >/dev/null || return 1
  done
  # Bad answers to the data objects while the token is being read.
  simcmd trap CB short 3 || return 1
  p11 --slot "$slot" -O >"$work/detect.txt" 2>&1
  rc=$?
  [ "$rc" -lt 124 ] || { cat "$work/detect.txt"; return 1; }
  # The card leaves in the middle of the signature.
  leave_during 87 sign_rsa "$work/bad.sig" || return 1
  # pcscd must have seen the card go before it comes back, or it keeps the
  # old card's state and the new one answers nothing.
  wait_no_token || return 1
  insert_card || return 1
  sign_rsa "$work/good.sig" || return 1
  openssl dgst -sha256 -verify "$work/9a.pem" -signature "$work/good.sig" "$work/data.bin"
}

# Send mode: "vemox -service system" serves the PKCS#11 component on the
# card, and pkcs11-tool's calls go to it over shared memory, with no local
# fall-back; a signature with the authentication key that openssl verifies,
# a decryption and ECDH. The stop ends the host within 5 s.
# shellcheck source=../common/system-host.sh
. "$here/../common/system-host.sh"
check_vemox_send() {
  use_module vemox
  config_lines="$vemox_lines" start_card || return 1
  # The host ignores the client settings; the build folder may lie under
  # /tmp, which the location check would take for unsafe.
  printf '[Service]\nSharedPrefix=vemox-piv-%s\nActiveClient=4\nAllowLocal=0\nCheckLocation=0\n' "$$" \
    >>"$root/Vemox/vemox.cfg"
  printf 'RunAsProcess=1\nActiveSystem=PKCS11,Event\n' >>"$root/Vemox/vemox.cfg"
  start_host || return 1
  local result=0
  wait_token && list_objects || result=1
  if [ "$result" = 0 ]; then
    local id
    id="$(id_of "PIV Authentication")"
    login --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$work/send.sig" &&
      openssl dgst -sha256 -verify "$work/9a.pem" -signature "$work/send.sig" "$work/data.bin" &&
      check_decrypt && check_derive || result=1
  fi
  stop_host || result=1
  # Without the host nothing crosses and nothing runs locally.
  if [ "$result" = 0 ] && find_token_slot; then
    echo "a token without the host"
    result=1
  fi
  return "$result"
}

# The Remote Desktop add-in across processes: the client machine is the
# service host serving the card and the RDP harness (vemox.so loaded as the
# client's channel add-in, whose dispatcher relays to the host); the remote
# session is pkcs11-tool on a copy of the module under a name of its own
# (so a configuration of its own) that sends over the "wts" channel. A
# signature with the authentication key that openssl verifies; without the
# harness the session sees no token.
check_vemox_rdp() {
  use_module vemox
  config_lines="$vemox_lines" start_card || return 1
  printf '[Service]\nSharedPrefix=vemox-piv-rdp-%s\nActiveClient=4\nAllowLocal=0\nCheckLocation=0\n' "$$" \
    >>"$root/Vemox/vemox.cfg"
  printf 'RunAsProcess=1\nActiveSystem=PKCS11,Event\nChannelName=P11PIV\n' >>"$root/Vemox/vemox.cfg"
  mkdir -p "$root/session"
  cp "$vemox_module" "$root/session/rdps.so" || return 1
  printf '[PKCS11]\nSessionToken=0\n[Service]\nCheckLocation=0\nActiveClient=4\nAllowLocal=0\n' >"$root/Vemox/rdps.cfg"
  printf '[Service PKCS11]\nConnect=wts current,name=P11PIV\n' >>"$root/Vemox/rdps.cfg"
  start_host || return 1
  # The harness runs while its input stays open.
  local fifo="$work/rdp.in" result=0 harness_pid
  rm -f "$fifo"
  mkfifo "$fifo" || return 1
  "$build/vemox-rdp-harness" "$vemox_module" P11PIV <"$fifo" >"$work/rdp.out" 2>&1 &
  harness_pid=$!
  exec 7>"$fifo"
  for _ in $(seq 1 100); do
    grep -q ready "$work/rdp.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$work/rdp.out" || { cat "$work/rdp.out"; echo "the RDP harness did not start"; result=1; }
  module="$root/session/rdps.so"
  if [ "$result" = 0 ]; then
    local id
    wait_token && list_objects || result=1
    id="$(id_of "PIV Authentication")"
    [ "$result" = 0 ] && login --sign -m RSA-PKCS --id "$id" -i "$work/digest-info.bin" -o "$work/rdp.sig" &&
      openssl dgst -sha256 -verify "$work/9a.pem" -signature "$work/rdp.sig" "$work/data.bin" || result=1
  fi
  exec 7>&-
  wait "$harness_pid" 2>/dev/null
  if [ "$result" = 0 ] && find_token_slot; then
    echo "a token without the RDP harness"
    result=1
  fi
  stop_host || result=1
  return "$result"
}

# ---- the run ----

echo "== PIV end to end: vemox $vemox_module, OpenSC $opensc_module, pcscd $pcsc_dir"
run_checks "${checks[@]}"
