#!/usr/bin/env bash
# "vemox -net" against real peers on 127.0.0.1: downloads byte for byte
# (sha256) from "python3 -m http.server", from "openssl s_server -WWW"
# through the system's TLS client (its CA in the "Root" store; an
# untrusted server fails), from pyftpdlib plain and with explicit TLS,
# passive and active; uploads over HTTP and FTP (into new folders) and
# posts arrive byte for byte; a 404, a short body, a dropped connection,
# a bad or missing status line, endless header lines and garbage FTP
# replies exit 1 without a crash or a hang; an answer without a length
# still downloads; a post answered 204 ends with error 24; in diagnostic
# mode a post keeps the answer as the data dump "resp.txt"; the sniffer
# needs diagnostic mode, and then records a pkcs11-tool session in send
# mode over TCP in files of mode 0600 that hold no PIN; a server that
# insists on a client certificate serves "-certificate" with a soft token's
# key and refuses a download without one.
#
# Usage: net.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: http hostile upload post https clientcert ftp ftps sniffer (default: all)
set -uo pipefail

build="${1:-}"
shift 2>/dev/null || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(http hostile upload post https clientcert ftp ftps sniffer)
die() { echo "FAIL: $*" >&2; exit 1; }
python=/usr/bin/python3
here="$(cd "$(dirname "$0")" && pwd)"
peer="$here/net-peer.py"
host="$build/vemox"
[ -x "$host" ] || die "no program $host"
command -v openssl >/dev/null || die "openssl is not installed"
"$python" -c "import pyftpdlib.handlers, OpenSSL" || die "python3-pyftpdlib or python3-openssl is missing"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-net-XXXXXX")" || die "mktemp"
work="$root/work"
serve="$root/serve"
export VEMOX_ROOT="$root" HOME="$root/home"
unset vemoxconfig
mkdir -p "$HOME" "$root/Vemox" "$work" "$serve"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  "$build/tests/vemox-remove-locks" "$root" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
config="$root/Vemox/vemox.cfg"
printf '[PKCS11]\nSessionToken=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"

module="$build/vemox.so"
# pkcs11-tool on the (possibly sanitized) module, its output in p11.log.
p11() {
  LD_PRELOAD="${VEMOX_SANITIZER_RUNTIME:-}" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    pkcs11-tool --module "$module" "$@" >>"$work/p11.log" 2>&1
}
# make_token LABEL PIN: a fresh soft token with the PIN; its slot in $slot.
slot=""
make_token() {
  command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"
  slot="$("$build/vemox-mktoken" --module "$module" --pin-min 4 --pin-max 16 "$1")" || die "no soft token"
  slot="$(printf '0x%x' "$slot")"
  p11 --slot "$slot" --init-token --label "$1" --so-pin 87654321 ||
    die "token not initialised: $(tail -5 "$work/p11.log")"
  p11 --slot "$slot" --login --pin 87654321 --change-pin --new-pin "$2" ||
    die "PIN not set: $(tail -5 "$work/p11.log")"
}
free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start NAME COMMAND...: a peer in the background, up once its port answers.
start() {
  local port="$1"
  shift
  "$@" >"$work/peer-$port.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  die "the peer on port $port did not start: $(cat "$work/peer-$port.log")"
}
net() { timeout 120 "$host" -net "$@" 2>"$work/err.txt"; }
same() { [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ] || die "$3: the bytes differ"; }
fails() {  # fails NAME ARGS...: exit 1, no crash, no hang
  local name="$1"
  shift
  net "$@"
  local code=$?
  [ "$code" -eq 1 ] || die "$name: exit code $code ($(cat "$work/err.txt"))"
  echo "ok $name fails"
}

head -c 3000000 /dev/urandom >"$serve/big.bin"
printf 'small file\n' >"$serve/small.txt"
mkdir -p "$serve/a"
head -c 70000 /dev/urandom >"$serve/a/b.bin"

check_http() {
  local port
  port="$(free_port)"
  start "$port" "$python" -m http.server --bind 127.0.0.1 --directory "$serve" "$port"
  net download -url "http://127.0.0.1:$port/big.bin" -file "$work/http/new/big.bin" ||
    die "http download: $(cat "$work/err.txt")"
  same "$serve/big.bin" "$work/http/new/big.bin" "http download"
  # The target is replaced, never appended to.
  net download -url "http://127.0.0.1:$port/small.txt" -file "$work/http/new/big.bin" || die "replace"
  same "$serve/small.txt" "$work/http/new/big.bin" "a replaced target"
  # The port in hexadecimal, the scheme in capitals.
  net download -url "HTTP://127.0.0.1:0x$(printf '%x' "$port")/a/b.bin" -file "$work/http/b.bin" ||
    die "hex port: $(cat "$work/err.txt")"
  same "$serve/a/b.bin" "$work/http/b.bin" "hex port"
  fails "a 404" download -url "http://127.0.0.1:$port/none.bin" -file "$work/http/none.bin"
  fails "no server" download -url "http://127.0.0.1:$(free_port)/big.bin" -file "$work/http/x.bin"
  fails "no URL" download -url "gopher://127.0.0.1/big.bin" -file "$work/http/x.bin"
  fails "no file option" download -url "http://127.0.0.1:$port/big.bin"
  fails "unknown word" downlod -url "http://127.0.0.1:$port/big.bin" -file "$work/http/x.bin"
  fails "a windowed transfer" download -url "http://127.0.0.1:$port/big.bin" -file "$work/http/x.bin" -gui
  grep -q "Helper - Download status 404" "$work/trace.txt" || die "no status line in the trace"
  echo "ok http downloads"
}

check_hostile() {
  local port
  port="$(free_port)"
  start "$port" "$python" "$peer" http "$port" "$serve"
  net download -url "http://127.0.0.1:$port/nolength" -file "$work/hostile/nolength.txt" ||
    die "no Content-length: $(cat "$work/err.txt")"
  [ "$(cat "$work/hostile/nolength.txt")" = "hello without a length" ] || die "no Content-length: wrong bytes"
  echo "ok an answer without a length downloads"
  local path
  for path in short badlength garbage endless drop; do
    fails "a $path answer" download -url "http://127.0.0.1:$port/$path" -file "$work/hostile/$path.bin"
  done
  port="$(free_port)"
  start "$port" "$python" "$peer" ftpgarbage "$port"
  fails "a garbage FTP reply" download -url "ftp://127.0.0.1:$port/a.bin" -file "$work/hostile/ftp.bin"
  port="$(free_port)"
  start "$port" "$python" "$peer" ftpendless "$port"
  fails "an endless FTP greeting" download -url "ftp://127.0.0.1:$port/a.bin" -file "$work/hostile/ftp2.bin"
}

check_upload() {
  local port
  port="$(free_port)"
  start "$port" "$python" "$peer" http "$port" "$serve"
  mkdir -p "$serve/up"
  net upload -url "http://127.0.0.1:$port/upload/big.up" -file "$serve/big.bin" || die "http upload: $(cat "$work/err.txt")"
  same "$serve/big.bin" "$serve/big.up" "http upload"
  : >"$work/empty.bin"
  # Without a file only the connection is tried.
  net upload -url "http://127.0.0.1:$port/upload/none" || die "upload without a file: $(cat "$work/err.txt")"
  [ ! -e "$serve/none" ] || die "an upload without a file sent one"
  fails "an upload the server refuses" upload -url "http://127.0.0.1:$port/elsewhere" -file "$serve/small.txt"
  fails "an upload of a missing file" upload -url "http://127.0.0.1:$port/upload/x" -file "$work/none.bin"
  echo "ok http uploads"
}

check_post() {
  local port
  port="$(free_port)"
  start "$port" "$python" "$peer" http "$port" "$serve"
  head -c 50000 /dev/urandom >"$work/body.bin"
  net post -url "http://127.0.0.1:$port/echo" -type application/octet-stream -file "$work/body.bin" ||
    die "post: $(cat "$work/err.txt")"
  same "$work/body.bin" "$serve/post.body" "post body"
  grep -q "^Content-Type: application/octet-stream" "$serve/post.head" || die "post: no content type"
  grep -q "^User-Agent: Vemox/" "$serve/post.head" || die "post: no user agent: $(cat "$serve/post.head")"
  # Headers and body from data entries of the configuration.
  printf '[PKCS11]\nSessionToken=1\n[Trace]\nPath=%s\n[_DATA_]\n<hdr=%s/>\n<body=%s/>\n' "$work/trace.txt" \
    "$(printf 'Content-Type: text/x-test\r\nX-Test: yes' | base64 -w0)" "$(printf 'the body' | base64 -w0)" >"$config"
  net post -url "http://127.0.0.1:$port/echo" -headers hdr -content body || die "post from data entries: $(cat "$work/err.txt")"
  [ "$(cat "$serve/post.body")" = "the body" ] || die "post from data entries: body"
  grep -q "^X-Test: yes" "$serve/post.head" || die "post from data entries: headers $(cat "$serve/post.head")"
  printf '[PKCS11]\nSessionToken=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
  fails "a post answered 204" post -url "http://127.0.0.1:$port/nocontent" -type text/plain -file "$work/body.bin"
  grep -q "Helper - Post ... 0x00000018" "$work/trace.txt" || die "a 204 gave no error 24: $(grep 'Post \.\.\.' "$work/trace.txt")"
  # Diagnostic mode keeps the answer, head and body, as the data dump
  # "resp.txt" beside the trace.
  printf '[General]\nDiagnosticMode=1\n[PKCS11]\nSessionToken=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
  printf 'short' >"$work/short.bin"
  net post -url "http://127.0.0.1:$port/echo" -type text/plain -file "$work/short.bin" ||
    die "post in diagnostic mode: $(cat "$work/err.txt")"
  local dump
  dump="$(awk '/^<resp\.txt=/ { on = 1; next } /^\/>/ { on = 0 } on' "$work"/~*.txt 2>/dev/null | base64 -d 2>/dev/null)"
  case "$dump" in
    "HTTP/1.0 200 OK"*"received 5") ;;
    *) die "no answer in the dump 'resp.txt': $(cat "$work"/~*.txt 2>/dev/null)" ;;
  esac
  printf '[PKCS11]\nSessionToken=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
  fails "a post without headers" post -url "http://127.0.0.1:$port/echo" -file "$work/body.bin"
  fails "a post to FTP" post -url "ftp://127.0.0.1:$port/echo" -type text/plain
  echo "ok posts"
}

# A CA in the "Root" store and a server certificate it issued for 127.0.0.1.
make_pki() {
  [ -f "$work/ca.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=Net Test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign" 2>/dev/null ||
    die "no CA"
  openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n' >"$work/ext.cnf"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null || die "no server certificate"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.key" -out "$work/other.pem" -days 2 \
    -subj "/CN=127.0.0.1" 2>/dev/null || die "no untrusted certificate"
  local store
  store="$root/users/$(id -un)/certstores/Root"
  mkdir -p "$store"
  openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"
  cp "$work/ca.der" "$store/$(openssl x509 -in "$work/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g').der"
}

# start_verifying PORT: "openssl s_server -WWW" that insists on a client
# certificate issued by the test CA; the trace starts empty.
start_verifying() {
  start "$1" sh -c 'cd "$1" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$2" -cert "$3/server.pem" \
    -key "$3/server.key" -Verify 1 -verify_return_error -CAfile "$3/ca.pem"' sh "$serve" "$1" "$work"
  : >"$work/trace.txt"
}

check_https() {
  make_pki
  local port other
  port="$(free_port)"
  (cd "$serve" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" -cert "$work/server.pem" \
    -key "$work/server.key") >"$work/s_server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  net download -url "https://127.0.0.1:$port/big.bin" -file "$work/https/big.bin" ||
    die "https download: $(cat "$work/err.txt"); $(grep -a 'roots\|chain\|anchor\|Certificate\|TLS\|Internet' "$work/trace.txt" | tail -5)"
  same "$serve/big.bin" "$work/https/big.bin" "https download"
  other="$(free_port)"
  (cd "$serve" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$other" -cert "$work/other.pem" \
    -key "$work/other.key") >"$work/s_server2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$other") 2>/dev/null && break; sleep 0.1; done
  fails "an untrusted server" download -url "https://127.0.0.1:$other/big.bin" -file "$work/https/x.bin"
  grep -q "0x00002F0D" "$work/err.txt" "$work/trace.txt" || die "no ERROR_INTERNET_INVALID_CA"
  # A server that insists on a client certificate gets an empty list from a
  # download without "-certificate" and refuses it.
  local verify
  verify="$(free_port)"
  start_verifying "$verify"
  fails "a server that wants a client certificate" download -url "https://127.0.0.1:$verify/big.bin" \
    -file "$work/https/y.bin"
  grep -q "0x00002F0C" "$work/err.txt" "$work/trace.txt" ||
    die "no ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED: $(cat "$work/err.txt"); $(grep -a 'TLS\|Internet' "$work/trace.txt" | tail -5)"
  echo "ok https downloads"
}

# "-certificate" names a "MY" certificate whose key is on a soft token: a
# server that insists on a client certificate serves the download, the
# token's PIN asked once (the dialog's stored answer) and the handshake
# signed with the token key.
check_clientcert() {
  make_pki
  local pin=123456 thumb port
  printf '[PKCS11]\nSessionToken=1\n[TokenVSC]\nComponentEnable=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
  make_token "Net Client" "$pin"
  openssl req -newkey rsa:2048 -nodes -keyout "$work/client.key" -out "$work/client.csr" -subj "/CN=Net Client" \
    2>/dev/null
  openssl x509 -req -in "$work/client.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -outform DER -out "$work/client.der" 2>/dev/null || die "no client certificate"
  openssl pkey -in "$work/client.key" -outform DER -out "$work/client.key.der"
  p11 --slot "$slot" --login --pin "$pin" --write-object "$work/client.key.der" \
    --type privkey --id 07 --label client || die "key not written: $(tail -5 "$work/p11.log")"
  p11 --slot "$slot" --login --pin "$pin" --write-object "$work/client.der" \
    --type cert --id 07 --label client || die "certificate not written: $(tail -5 "$work/p11.log")"
  thumb="$(openssl x509 -inform DER -in "$work/client.der" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"
  mkdir -p "$root/users/$(id -un)/certstores/MY"
  cp "$work/client.der" "$root/users/$(id -un)/certstores/MY/$thumb.der"
  "$build/tests/vemox-test-simulate-pin" "$pin" "$work/client.der" || die "no simulated PIN"
  port="$(free_port)"
  start_verifying "$port"
  net download -url "https://127.0.0.1:$port/big.bin" -file "$work/https/client.bin" -certificate "$thumb" ||
    die "download with a client certificate: $(cat "$work/err.txt"); $(grep -a -i 'TLS\|Internet\|Dlg\|PIN\|login\|Helper' "$work/trace.txt" | grep -v 'Requested sig' | tail -25)"
  same "$serve/big.bin" "$work/https/client.bin" "download with a client certificate"
  [ "$(grep -a -c "PKCS11 - Login \.\.\.$" "$work/trace.txt")" = 1 ] || die "the token's PIN was not asked once"
  grep -a -q "Encode handshake 'CERTIFICATE_VERIFY'" "$work/trace.txt" || die "no certificate verify"
  printf '[PKCS11]\nSessionToken=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
  echo "ok client certificate download"
}

check_ftp() {
  local port
  port="$(free_port)"
  start "$port" "$python" "$peer" ftp "$port" "$serve"
  net download -url "ftp://127.0.0.1:$port/a/b.bin" -file "$work/ftp/b.bin" -flags passive ||
    die "ftp passive download: $(cat "$work/err.txt")"
  same "$serve/a/b.bin" "$work/ftp/b.bin" "ftp passive download"
  net download -url "ftp://127.0.0.1:$port/big.bin" -file "$work/ftp/big.bin" ||
    die "ftp active download: $(cat "$work/err.txt")"
  same "$serve/big.bin" "$work/ftp/big.bin" "ftp active download"
  net upload -url "ftp://127.0.0.1:$port/new/deeper/up.bin" -file "$serve/a/b.bin" -flags PASSIVE ||
    die "ftp upload: $(cat "$work/err.txt")"
  same "$serve/a/b.bin" "$serve/new/deeper/up.bin" "ftp upload into new folders"
  # The folders exist now: their 550 is no failure.
  net upload -url "ftp://127.0.0.1:$port/new/deeper/up2.bin" -file "$serve/small.txt" ||
    die "ftp upload into existing folders: $(cat "$work/err.txt")"
  same "$serve/small.txt" "$serve/new/deeper/up2.bin" "ftp upload, active"
  net upload -url "ftp://127.0.0.1:$port/x" || die "ftp connection test: $(cat "$work/err.txt")"
  # A password from standard input; no trace line holds it.
  printf 's3cret-pass\n' | net download -url "ftp://127.0.0.1:$port/small.txt" -file "$work/ftp/alice.txt" \
    -username alice -password - -flags passive || die "ftp login: $(cat "$work/err.txt")"
  same "$serve/small.txt" "$work/ftp/alice.txt" "ftp login"
  printf 'wrong\n' | net download -url "ftp://127.0.0.1:$port/small.txt" -file "$work/ftp/x.txt" \
    -username alice -password - -flags passive && die "a wrong FTP password succeeded"
  net download -url "ftp://127.0.0.1:$port/small.txt" -file "$work/ftp/y.txt" -username alice \
    -password s3cret-pass -flags passive || die "ftp login on the command line: $(cat "$work/err.txt")"
  ! grep -q "s3cret-pass" "$work/trace.txt" || die "a trace line holds the password"
  fails "a missing FTP file" download -url "ftp://127.0.0.1:$port/none.bin" -file "$work/ftp/none.bin" -flags passive
  grep -q "Helper - Connect error: 550" "$work/trace.txt" || die "no connect error line"
  echo "ok ftp transfers"
}

check_ftps() {
  make_pki
  local port
  port="$(free_port)"
  start "$port" "$python" "$peer" ftp "$port" "$serve" "$work/server.pem" "$work/server.key"
  net download -url "ftps://127.0.0.1:$port/big.bin" -file "$work/ftps/big.bin" -flags passive ||
    die "ftps download: $(cat "$work/err.txt"); $(grep -a 'TLS\|FTP\|Internet' "$work/trace.txt" | tail -5)"
  same "$serve/big.bin" "$work/ftps/big.bin" "ftps download"
  net upload -url "ftps://127.0.0.1:$port/secure/up.bin" -file "$serve/a/b.bin" -flags passive ||
    die "ftps upload: $(cat "$work/err.txt")"
  same "$serve/a/b.bin" "$serve/secure/up.bin" "ftps upload"
  echo "ok ftps transfers"
}

check_sniffer() {
  fails "the sniffer without detail tracing" sniffer -listen "127.0.0.1:$(free_port)" -connect "127.0.0.1:1" \
    -directory "$work/dump"
  [ ! -e "$work/dump" ] || die "the sniffer made its folder"

  # In diagnostic mode it records a pkcs11-tool session that vemox.so sends
  # over TCP to the serving process: the client connects to the sniffer,
  # the sniffer to the server's port.
  local pin=246813 far near status server sniffer
  printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
  make_token "Net Sniffed" "$pin"
  far="$(free_port)"
  near="$(free_port)"
  [ "$far" != "$near" ] || near="$(free_port)"
  cat >>"$config" <<EOF
[General]
DiagnosticMode=1
[Service]
SharedPrefix=vemox-net-$$
ActiveClient=4
AllowLocal=0
CheckLocation=0
RunAsProcess=1
ActiveSystem=PKCS11,Event
[Service PKCS11]
Listen=net 127.0.0.1 $far
Connect=net 127.0.0.1 $near
EOF
  "$host" -service system >"$work/server.out" 2>&1 &
  server=$!
  pids+=("$server")
  status="$root/users/$(id -un)/vemox/vemox_system.bin"
  for _ in $(seq 1 200); do
    [ "$(cat "$status" 2>/dev/null)" = "$server" ] && break
    kill -0 "$server" 2>/dev/null || die "the serving process ended: $(cat "$work/server.out")"
    sleep 0.1
  done
  [ "$(cat "$status" 2>/dev/null)" = "$server" ] || die "the serving process did not start"
  start "$near" "$host" -net sniffer -listen "127.0.0.1 $near" -connect "127.0.0.1 $far" -directory "$work/dump"
  sniffer="${pids[-1]}"
  : >"$work/p11.log"
  p11 --slot "$slot" --login --pin "$pin" --list-objects ||
    die "pkcs11-tool through the sniffer: $(tail -5 "$work/p11.log")"
  p11 --list-slots
  grep -q "Net Sniffed" "$work/p11.log" || die "the sniffed session saw no token: $(cat "$work/p11.log")"
  kill "$sniffer" 2>/dev/null
  wait "$sniffer" 2>/dev/null
  "$host" -service stop system >/dev/null 2>&1
  wait "$server" 2>/dev/null
  local sent received loose
  sent="$(find "$work/dump" -name '*_send.bin' -size +0 | wc -l)"
  received="$(find "$work/dump" -name '*_recv.bin' -size +0 | wc -l)"
  if [ "$sent" -le 2 ] || [ "$received" -le 2 ]; then
    die "the sniffer recorded $sent requests and $received answers"
  fi
  loose="$(find "$work/dump" -type f ! -perm 600)"
  [ -z "$loose" ] || die "recorded files readable by others: $loose"
  ! grep -r -a -q -e "$pin" "$work/dump" || die "a recording holds the PIN"
  ! grep -a -q -e "$pin" "$work/trace.txt" || die "the diagnostic trace holds the PIN"
  echo "ok sniffer recording: $sent requests, $received answers"
}

for check in "${checks[@]}"; do
  "check_$check"
done
echo "all net checks passed"
