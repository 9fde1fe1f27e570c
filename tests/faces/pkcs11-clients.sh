#!/usr/bin/env bash
# Real PKCS#11 clients against vemox.so: pkcs11-tool (OpenSC), OpenSSL (to
# verify signatures and to encrypt for the token), NSS modutil, certutil and
# pk12util, GnuTLS p11tool and OpenSSL's pkcs11 engine, each on a fresh token
# in a private state root.
#
# Usage: pkcs11-clients.sh MODE BUILD_DIR [CHECK...]
#   MODE builtin         vemox.so with its built-in soft token, created by
#                        vemox-mktoken through the library's own interface
#        softhsm         vemox.so running on SoftHSM2 as its external library
#                        ("Library" of section "Service PKCS11")
#        softhsm-direct  SoftHSM2 itself as the module (a reference run that
#                        shows what the clients expect of a module)
#        send            vemox.so in send mode: every call goes over "mem
#                        PKCS11" to the service host "vemox -service
#                        system" (a process of its own, its life line the
#                        status file), which serves the built-in soft token
#                        of the same state root
#        send-net        the same over TCP: "net 127.0.0.1 PORT" on a free
#                        loopback port
#   CHECK one or more of: slots mechanisms init keygen sign ec decrypt cert
#         engine nss pk12 p11tool noid many test (default: all, in this order). Checks
#         build on the ones before them in the list; each is reported as
#         "ok NAME" or "FAIL NAME" and the run ends with a summary line.
# Exit code 0 when every check passed, 1 when one failed or a client or
# SoftHSM2 is not installed (a missing peer never passes unseen).
set -uo pipefail

mode="${1:-}"
build="${2:-}"
shift 2 2>/dev/null || true
all_checks=(slots mechanisms init keygen sign ec decrypt cert engine nss pk12 p11tool noid many test)
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=("${all_checks[@]}")

softhsm_lib=/usr/lib/softhsm/libsofthsm2.so
label="vemox-test"
so_pin="87654321"
user_pin="123456"

die() { echo "ERROR: $*" >&2; exit 1; }

case "$mode" in
  builtin | softhsm | softhsm-direct | send | send-net) ;;
  *) die "unknown mode '$mode' (builtin, softhsm, softhsm-direct, send, send-net)" ;;
esac
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"

for tool in pkcs11-tool openssl modutil certutil pk12util p11tool cmp; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
# The built-in soft token serves both in process and in send mode.
soft=0
case "$mode" in builtin | send | send-net) soft=1 ;; esac
if [ "$soft" = 0 ] && [ ! -f "$softhsm_lib" ]; then die "SoftHSM2 is not installed"; fi
engine_lib="$(find /usr/lib -path '*engines-3/pkcs11.so' -print -quit 2>/dev/null)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-clients-XXXXXX")" || die "mktemp"
# PKCS11_CLIENTS_KEEP=1 keeps the root for a look at a failure.
if [ "${PKCS11_CLIENTS_KEEP:-0}" = 1 ]; then
  echo "state root kept: $root"
else
  trap '"$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"' EXIT
fi
work="$root/work"
mkdir -p "$work" "$root/Vemox" "$root/softhsm"
# All emulated state (configuration, storage, user folders)
# lives under the private root; nothing of the machine's user is touched.
export VEMOX_ROOT="$root"
export HOME="$root/home"
mkdir -p "$HOME"
unset vemoxconfig

cat >"$root/softhsm2.conf" <<EOF
directories.tokendir = $root/softhsm
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
export SOFTHSM2_CONF="$root/softhsm2.conf"

case "$mode" in
  softhsm-direct) module="$softhsm_lib" ;;
  *) module="$build/vemox.so" ;;
esac
[ -f "$module" ] || die "no module $module"

config="$root/Vemox/vemox.cfg"
if [ "$mode" = softhsm ]; then
  # The face is allowed by a section "PKCS11" with values.
  printf '[PKCS11]\nSessionToken=0\n[Service PKCS11]\nLibrary=%s\n' "$softhsm_lib" >"$config"
else
  # The built-in provider with soft tokens and without the session token,
  # which would be a second token: the clients are to see one.
  printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n' >"$config"
fi

p11() { pkcs11-tool --module "$module" "$@"; }

# The slot of the test token, from "Slot N (0x..): ..." lines of the list.
slot=""
find_slot() {
  slot="$(p11 -L 2>/dev/null | awk -v want="$1" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
    /token label/ { sub(/^[^:]*: */, ""); if ($0 == want) { print id; exit } }
    /token state:.*uninitialized/ { if (want == "") { print id; exit } }')"
  [ -n "$slot" ]
}

prepare_token() {
  case "$mode" in
    builtin | send | send-net)
      local created
      created="$("$build/vemox-mktoken" --module "$module" --pin-min 4 --pin-max 16 "$label")" || return 1
      slot="$(printf '0x%x' "$created")"
      ;;
    *)
      # SoftHSM2 always offers one uninitialised slot.
      find_slot "" || return 1
      ;;
  esac
}

# ---- the checks ----

check_slots() {
  p11 -L >"$work/slots.txt" || return 1
  cat "$work/slots.txt"
  grep -q "^Slot " "$work/slots.txt"
}

check_mechanisms() {
  p11 --slot "$slot" -M >"$work/mechanisms.txt" || return 1
  cat "$work/mechanisms.txt"
  for m in RSA-PKCS-KEY-PAIR-GEN RSA-PKCS SHA256-RSA-PKCS ECDSA; do
    grep -q "^  *$m[ ,]" "$work/mechanisms.txt" || { echo "mechanism $m missing"; return 1; }
  done
}

check_init() {
  p11 --slot "$slot" --init-token --label "$label" --so-pin "$so_pin" || return 1
  # SoftHSM2 moves an initialised token to a new slot id.
  find_slot "$label" || { echo "no slot with token '$label' after --init-token"; return 1; }
  if [ "$soft" = 1 ]; then
    # The soft token has one PIN: initialisation sets it, and its owner
    # changes it; there is no security-officer login for C_InitPIN.
    p11 --slot "$slot" --login --pin "$so_pin" --change-pin --new-pin "$user_pin" || return 1
  else
    p11 --slot "$slot" --login --login-type so --so-pin "$so_pin" --init-pin --pin "$user_pin" || return 1
  fi
  p11 --slot "$slot" -I
  p11 --slot "$slot" -T | tee "$work/token.txt"
  grep -q "PIN initialized" "$work/token.txt"
}

check_keygen() {
  p11 --slot "$slot" --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label rsa \
    --usage-sign --usage-decrypt || return 1
  p11 --slot "$slot" --read-object --type pubkey --id 01 -o "$work/pub01.der" || return 1
  openssl pkey -pubin -inform DER -in "$work/pub01.der" -out "$work/pub01.pem" || return 1
  openssl pkey -pubin -in "$work/pub01.pem" -noout -text | grep -q "2048 bit"
}

check_sign() {
  head -c 1000 /dev/urandom >"$work/data.bin"
  openssl dgst -sha256 -binary "$work/data.bin" >"$work/data.sha256"
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 \
    -i "$work/data.bin" -o "$work/rsa.sig" || return 1
  openssl dgst -sha256 -verify "$work/pub01.pem" -signature "$work/rsa.sig" "$work/data.bin" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS-PSS --id 01 \
    -i "$work/data.bin" -o "$work/pss.sig" || return 1
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -verify "$work/pub01.pem" \
    -signature "$work/pss.sig" "$work/data.bin"
}

# An EC P-256 key pair, its public key read back, and an ECDSA signature
# over a SHA-256 digest (plain ECDSA: SoftHSM2 has no ECDSA-SHA256).
check_ec() {
  p11 --slot "$slot" --login --pin "$user_pin" --keypairgen --key-type EC:prime256v1 --id 02 --label ec \
    --usage-sign || return 1
  p11 --slot "$slot" --read-object --type pubkey --id 02 -o "$work/pub02.der" || return 1
  openssl pkey -pubin -inform DER -in "$work/pub02.der" -out "$work/pub02.pem" || return 1
  openssl pkey -pubin -in "$work/pub02.pem" -noout -text | grep -q "prime256v1" || return 1
  head -c 1000 /dev/urandom >"$work/ec-data.bin"
  openssl dgst -sha256 -binary "$work/ec-data.bin" >"$work/ec-data.sha256"
  p11 --slot "$slot" --login --pin "$user_pin" --sign -m ECDSA --signature-format openssl --id 02 \
    -i "$work/ec-data.sha256" -o "$work/ec.sig" || return 1
  openssl dgst -sha256 -verify "$work/pub02.pem" -signature "$work/ec.sig" "$work/ec-data.bin"
}

check_decrypt() {
  printf 'a secret for the token' >"$work/plain.txt"
  openssl pkeyutl -encrypt -pubin -inkey "$work/pub01.pem" -in "$work/plain.txt" -out "$work/v15.bin" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --decrypt -m RSA-PKCS --id 01 \
    -i "$work/v15.bin" -o "$work/v15.out" || return 1
  cmp "$work/plain.txt" "$work/v15.out" || return 1
  # OAEP with SHA-1 everywhere; SoftHSM2 refuses OAEP with other digests.
  local hashes=(sha1)
  [ "$soft" = 1 ] && hashes+=(sha256)
  local md
  for md in "${hashes[@]}"; do
    local name="${md^^}" hash="${md^^}"
    [ "$md" = sha1 ] && hash=SHA-1
    openssl pkeyutl -encrypt -pubin -inkey "$work/pub01.pem" -pkeyopt rsa_padding_mode:oaep \
      -pkeyopt rsa_oaep_md:"$md" -pkeyopt rsa_mgf1_md:"$md" -in "$work/plain.txt" -out "$work/oaep.bin" || return 1
    p11 --slot "$slot" --login --pin "$user_pin" --decrypt -m RSA-PKCS-OAEP --hash-algorithm "$hash" \
      --mgf "MGF1-$name" --id 01 -i "$work/oaep.bin" -o "$work/oaep.out" || return 1
    cmp "$work/plain.txt" "$work/oaep.out" || return 1
  done
}

check_cert() {
  # A self-signed certificate for the token's RSA public key, issued by a
  # throw-away software key: what matters here is storing and reading it.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=vemox test CA" -days 2 \
    -out "$work/ca.pem" 2>/dev/null || return 1
  openssl x509 -new -force_pubkey "$work/pub01.pem" -subj "/CN=vemox test" -days 2 -CA "$work/ca.pem" \
    -CAkey "$work/ca.key" -out "$work/cert.pem" 2>/dev/null ||
    openssl x509 -in "$work/ca.pem" -out "$work/cert.pem" || return 1
  openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" || return 1
  p11 --slot "$slot" --login --pin "$user_pin" --write-object "$work/cert.der" --type cert --id 01 \
    --label cert || return 1
  p11 --slot "$slot" --read-object --type cert --id 01 -o "$work/cert.out" || return 1
  cmp "$work/cert.der" "$work/cert.out" || return 1
  p11 --slot "$slot" -O | tee "$work/objects.txt"
  grep -q "Certificate Object" "$work/objects.txt"
}

check_engine() {
  [ -n "$engine_lib" ] || { echo "the OpenSSL pkcs11 engine is not installed"; return 1; }
  cat >"$work/openssl.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine_lib
MODULE_PATH = $module
init = 0
EOF
  local uri="pkcs11:token=$label;object=rsa;type=private?pin-value=$user_pin"
  OPENSSL_CONF="$work/openssl.cnf" openssl pkeyutl -engine pkcs11 -keyform engine -sign -inkey "$uri" \
    -pkeyopt digest:sha256 -in "$work/data.sha256" -out "$work/engine.sig" || return 1
  openssl pkeyutl -verify -pubin -inkey "$work/pub01.pem" -pkeyopt digest:sha256 -in "$work/data.sha256" \
    -sigfile "$work/engine.sig"
}

check_nss() {
  local db="$work/nssdb"
  mkdir -p "$db"
  certutil -N -d "sql:$db" --empty-password || return 1
  # modutil asks for confirmation unless -force; the browser warning goes to stdin.
  modutil -dbdir "sql:$db" -add vemox -libfile "$module" -force </dev/null || return 1
  modutil -dbdir "sql:$db" -list | tee "$work/modules.txt"
  grep -q "token: $label" "$work/modules.txt" || return 1
  certutil -d "sql:$db" -L -h all | tee "$work/certs.txt"
  # NSS names a token's certificate "token label:nickname".
  grep -q "^$label:" "$work/certs.txt"
}

# pk12util imports PKCS#12 files into the token as NSS does: it derives the
# file's key encryption key on the token (the PKCS#12 3DES derivation of
# openssl's -legacy, whose IV comes back to it; PBKDF2 of openssl's default)
# and unwraps the private key there, which then signs under the ID NSS gave
# it. Builds on nss (its database) and cert (its CA).
check_pk12() {
  local db="$work/nssdb" name id
  [ -d "$db" ] && [ -f "$work/ca.key" ] || { echo "the nss and cert checks come first"; return 1; }
  printf '%s\n' "$user_pin" >"$work/pk12-pin.txt"
  printf 'pfx-pass\n' >"$work/pk12-pass.txt"
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature\n' >"$work/pk12-ee.ext"
  for name in legacy default; do
    local options=()
    [ "$name" = legacy ] && options=(-legacy)
    openssl req -newkey rsa:2048 -nodes -keyout "$work/pk12-$name.key" -subj "/CN=vemox pk12 $name" \
      -out "$work/pk12-$name.csr" 2>/dev/null || return 1
    openssl x509 -req -in "$work/pk12-$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
      -days 2 -extfile "$work/pk12-ee.ext" -out "$work/pk12-$name.pem" 2>/dev/null || return 1
    openssl pkcs12 -export -inkey "$work/pk12-$name.key" -in "$work/pk12-$name.pem" -passout pass:pfx-pass \
      -out "$work/pk12-$name.p12" "${options[@]}" || return 1
    pk12util -i "$work/pk12-$name.p12" -d "sql:$db" -h "$label" -k "$work/pk12-pin.txt" \
      -w "$work/pk12-pass.txt" || return 1
    # The certificate by its subject: -O lists every object of the type.
    id="$(p11 --slot "$slot" --login --pin "$user_pin" -O --type cert 2>/dev/null | awk -v want="vemox pk12 $name" '
      /Object;/ { mine = 0 }
      /^ *subject:/ { mine = index($0, want) > 0 }
      /^ *ID:/ && mine { sub(/^ *ID: */, ""); print; exit }')"
    [ -n "$id" ] || { echo "$name: no certificate on the token"; return 1; }
    p11 --slot "$slot" --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id "$id" \
      -i "$work/data.bin" -o "$work/pk12-$name.sig" || return 1
    openssl x509 -in "$work/pk12-$name.pem" -pubkey -noout >"$work/pk12-$name.pub" || return 1
    openssl dgst -sha256 -verify "$work/pk12-$name.pub" -signature "$work/pk12-$name.sig" "$work/data.bin" ||
      return 1
    echo "pk12util imported $name (ID $id), signature verified"
  done
}

check_p11tool() {
  p11tool --provider "$module" --list-all "pkcs11:token=$label" | tee "$work/p11tool.txt" || return 1
  grep -q "Type: X.509 Certificate" "$work/p11tool.txt" || return 1
  grep -q "Label: rsa" "$work/p11tool.txt" || return 1
  p11tool --provider "$module" --login --set-pin "$user_pin" --list-privkeys "pkcs11:token=$label" |
    tee "$work/p11tool-private.txt" || return 1
  grep -q "Label: rsa" "$work/p11tool-private.txt"
}

# Two key pairs generated without --id get identifiers of their own (the
# SHA-1 of the public point), not one empty identifier refused the second
# time.
check_noid() {
  local n type
  for n in 1 2; do
    for type in EC:prime256v1 rsa:1024; do
      p11 --slot "$slot" --login --pin "$user_pin" --keypairgen --key-type "$type" --label "noid$n" \
        --usage-sign || return 1
    done
  done
  p11 --slot "$slot" --list-objects --type pubkey | tee "$work/noid.txt" || return 1
  local ids
  ids="$(awk '/label: *noid/ { want = 1 } want && /ID:/ { print $2; want = 0 }' "$work/noid.txt" | sort -u)"
  echo "identifiers: $ids"
  [ "$(printf '%s\n' "$ids" | grep -c .)" -eq 4 ]
}

# A search returns every match: more data objects than one search room.
check_many() {
  local i count
  head -c 32 /dev/urandom >"$work/many.bin"
  for i in $(seq 1 140); do
    p11 --slot "$slot" --login --pin "$user_pin" --write-object "$work/many.bin" --type data \
      --label "many$i" >/dev/null || return 1
  done
  count="$(p11 --slot "$slot" --login --pin "$user_pin" --list-objects --type data | grep -c "many[0-9]")"
  echo "found $count of 140"
  [ "$count" -eq 140 ]
}

check_test() {
  p11 --slot "$slot" --test --login --pin "$user_pin" 2>&1 | tee "$work/selftest.txt"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] && ! grep -qi "errors\? *[1-9]\|failed" "$work/selftest.txt"
}

# "Library" naming vemox.so itself is a load failure, not an endless loop.
check_selfloop() {
  cp "$config" "$work/config.saved"
  printf '[PKCS11]\nSessionToken=0\n[Service PKCS11]\nLibrary=%s\n' "$build/vemox.so" >"$config"
  local rc=0
  p11 -L || rc=$?
  cp "$work/config.saved" "$config"
  echo "exit $rc"
  [ "$rc" -ne 0 ] && [ "$rc" -lt 128 ]
}

# ---- the run ----

# Send mode: the token is made in process, then the serving process starts
# on the same state root and the clients are told to send, with no local
# fall-back, so that a call that does not cross fails.
server_pid=""
# A loopback port nobody listens on.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
start_server() {
  # Objects of its own, whatever else runs on the machine; the server
  # ignores the client settings. The build folder may lie under /tmp,
  # which the location check would take for unsafe.
  printf '[Service]\nSharedPrefix=vemox-clients-%s\nActiveClient=4\nAllowLocal=0\nCheckLocation=0\n' "$$" >>"$config"
  printf 'RunAsProcess=1\nActiveSystem=PKCS11,Event\n' >>"$config"
  # Over TCP both ends take the one address: the server listens on it.
  if [ "$mode" = send-net ]; then
    local port
    port="$(free_port)" || return 1
    printf '[Service PKCS11]\nConnect=net 127.0.0.1 %s\n' "$port" >>"$config"
  fi
  # PKCS11_CLIENTS_TRACE=1 writes the trace of every process to the root.
  [ "${PKCS11_CLIENTS_TRACE:-0}" = 1 ] && printf '[Trace]\nPath=%s/trace.txt\n' "$root" >>"$config"
  "$build/vemox" -service system >"$root/server.out" 2>&1 &
  server_pid=$!
  # The host writes its process id into its status file once its
  # components serve.
  local status i
  status="$root/users/$(id -un)/vemox/vemox_system.bin"
  for i in $(seq 1 100); do
    [ "$(cat "$status" 2>/dev/null)" = "$server_pid" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$root/server.out"; return 1; }
    sleep 0.1
  done
  return 1
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  "$build/vemox" -service stop system
  wait "$server_pid" 2>/dev/null
  server_pid=""
}

echo "== pkcs11 clients: mode $mode, module $module"
prepare_token || die "no token to work on"
echo "token slot $slot"
if [ "$mode" = send ] || [ "$mode" = send-net ]; then
  start_server || die "the serving process did not start"
  trap 'stop_server; [ "${PKCS11_CLIENTS_KEEP:-0}" = 1 ] || { "$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"; }' EXIT
fi

passed=0
failed=0
for check in "${checks[@]}"; do
  if ! declare -F "check_$check" >/dev/null; then die "unknown check '$check'"; fi
  echo "-- $check"
  if "check_$check" >"$work/$check.log" 2>&1; then
    echo "ok $check"
    passed=$((passed + 1))
  else
    cat "$work/$check.log"
    echo "FAIL $check"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
