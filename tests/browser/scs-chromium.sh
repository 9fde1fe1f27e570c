#!/usr/bin/env bash
# The local signing service as web pages use it: "vemox -service system"
# runs component SCS on a soft token that holds a P-256 key, its
# certificate and the CA; headless Chromium loads test pages from a small
# web server on another loopback port, which calls the service with fetch
# and reports each answer back to that server. openssl verifies every
# signature against the chain the reply brings; pages of origins the site
# rules do not admit, pages opened from a file and requests without an
# origin are refused; curl and raw sockets send hostile requests; the
# service stops with the host. With "piv" the signer is the simulated PIV
# card behind a vpcd reader of the test pcscd (its digital signature key),
# the soft token holding only the card's CA. The secure instance serves the
# same pages over TLS with its own CA, which it installs into the NSS
# database that Chromium trusts and removes when it stops.
#
# Usage: scs-chromium.sh BUILD_DIR [soft|piv]
# Exit code 0 when every check passed, 1 otherwise (a missing peer too).
set -uo pipefail

build="${1:-}"
die() { echo "ERROR: $*" >&2; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
token="${2:-soft}"
case "$token" in soft | piv) ;; *) die "unknown token kind '$token'" ;; esac
source_dir="$(cd "$(dirname "$0")" && pwd)"
vemox="$build/vemox"
[ -x "$vemox" ] || die "no program $vemox"
chromium=/usr/bin/chromium
for tool in "$chromium" openssl curl python3 certutil; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-scs-XXXXXX")" || die "mktemp"
server_pid=""
pages_pid=""
browser_pid=""
cleanup() {
  declare -F stop_sim >/dev/null && stop_sim
  [ -n "$browser_pid" ] && kill "$browser_pid" 2>/dev/null && wait "$browser_pid" 2>/dev/null
  [ -n "$pages_pid" ] && kill "$pages_pid" 2>/dev/null && wait "$pages_pid" 2>/dev/null
  if [ -n "$server_pid" ]; then
    "$vemox" -service stop system >/dev/null 2>&1
    wait "$server_pid" 2>/dev/null
  fi
  "$build/tests/vemox-remove-locks" "$root" 2>/dev/null
  [ "${SCS_KEEP:-0}" = 1 ] && echo "state root kept: $root" || rm -rf "$root"
}
trap cleanup EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
unset vemoxconfig
work="$root/work"
mkdir -p "$HOME" "$root/Vemox" "$work/results" "$work/certs"
if [ "$token" = piv ]; then
  pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
  [ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"
  sim="$build/vemox-piv-sim"
  [ -x "$sim" ] || die "no program $sim"
  command -v opensc-tool >/dev/null || die "opensc-tool is not installed"
  # shellcheck source=../sim/sim-host.sh
  . "$source_dir/../sim/sim-host.sh"
fi

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
scs_port="$(free_port)"
page_port="$(free_port)"
secure_port="$(free_port)"
pin=246813
card_pin=$pin
[ "$token" = piv ] && card_pin=123456
pass=pfx-pass
allowed="http://127.0.0.1:$page_port"

failures=0
check() { # NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then echo "ok $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

# ---- the token: a CA and a P-256 signer imported with the CA ----
o=openssl
if [ "$token" = piv ]; then
  # The card makes its keys and certificates; 9C gets the non-repudiation
  # usage the pages' selector asks for.
  start_sim --certs "$work/certs" --nonrepudiation 9c || die "the PIV simulator"
  simcmd insert || die "no card inserted"
  for _ in $(seq 1 40); do
    timeout 20 opensc-tool --reader "$reader" --atr >/dev/null 2>&1 && break
    sleep 0.5
  done
  $o x509 -inform DER -in "$work/certs/ca.der" -out "$work/ca.pem" || die "the card's CA"
  cp "$work/certs/9c.der" "$work/ec.der"
  # The soft token holds the card's CA alone, for the reply's chain.
  $o pkcs12 -export -nokeys -in "$work/ca.pem" -passout "pass:$pass" -out "$work/ec.p12" || die "PFX"
else
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n' >"$work/ee.ext"
$o req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj "/CN=Scs Page CA" -days 30 -addext basicConstraints=critical,CA:TRUE 2>/dev/null || die "CA"
$o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key" 2>/dev/null || die "key"
$o req -new -key "$work/ec.key" -subj "/CN=Scs Page Signer" -out "$work/ec.csr" || die "request"
$o x509 -req -in "$work/ec.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 30 \
  -extfile "$work/ee.ext" -out "$work/ec.pem" 2>/dev/null || die "certificate"
$o x509 -in "$work/ec.pem" -outform DER -out "$work/ec.der" || die "DER"
$o pkcs12 -export -inkey "$work/ec.key" -in "$work/ec.pem" -certfile "$work/ca.pem" -passout "pass:$pass" \
  -out "$work/ec.p12" || die "PFX"
fi

# The session token (slot 1000) is what the service needs to start.
cat >"$root/Vemox/vemox.cfg" <<CFG
[PKCS11]
SessionToken=1
[TokenVSC]
ComponentEnable=1
[Service]
SharedPrefix=vemox-scs-$$
AllowLocal=0
CheckLocation=0
RunAsProcess=1
ActiveSystem=SCS
[Service SCS]
Connect=127.0.0.1|$scs_port,$secure_port:secure
StoreInstallRootCA=/usr/bin/certutil -A -d sql:$HOME/.pki/nssdb -n "Vemox Local CA" -t C,, -i {path}
StoreDeleteRootCA=/usr/bin/certutil -D -d sql:$HOME/.pki/nssdb -n "Vemox Local CA"
[Plugin]
LogFile=$root/plugin-calls.log
[Plugin AllowApp]
1=$vemox,full
[Plugin AllowURL]
1=$allowed,full
CFG
[ "$token" = piv ] &&
  printf '[SmartCard]\nComponentEnable=1\n[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' \
    "$reader" >>"$root/Vemox/vemox.cfg"
[ -n "${SCS_TRACE:-}" ] && printf '[Trace]\nPath=%s\n' "$SCS_TRACE" >>"$root/Vemox/vemox.cfg"
"$vemox" -token create -name scs -pin-min 4 >/dev/null || die "-token create"
"$vemox" -token init -name scs -sokey "$pin" -profile-name scs >/dev/null || die "-token init"
"$vemox" -token import -name scs -pin "$pin" -password "$pass" -file "$work/ec.p12" -label ec >/dev/null ||
  die "-token import"
"$build/tests/vemox-test-simulate-pin" "$card_pin" "$work/ec.der" || die "no simulated PIN"

# Chromium's trust store, where the secure instance installs its own CA.
mkdir -p "$HOME/.pki/nssdb"
certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password || die "certutil -N"
ca_listed() { certutil -L -d "sql:$HOME/.pki/nssdb" -n "Vemox Local CA" >/dev/null 2>&1; }

# ---- the service host with component SCS ----
"$vemox" -service system >"$root/server.out" 2>&1 &
server_pid=$!
ping_scs() { python3 - "$scs_port" <<'PY'
import socket, sys
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    s.sendall(b"ping")
    s.settimeout(5)
    sys.stdout.write(s.recv(16).decode("latin-1"))
except OSError:
    pass
PY
}
up=0
for _ in $(seq 1 150); do
  [ "$(ping_scs)" = pong ] && { up=1; break; }
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
[ "$up" = 1 ] || { cat "$root/server.out"; die "the service does not answer on port $scs_port"; }
echo "ok ping"

# ---- the pages' web server: serves the pages, keeps what they report ----
cp "$source_dir/pages/scs-sign.html" "$work/scs-sign.html"
python3 - "$page_port" "$work" >"$root/pages.out" 2>&1 <<'PY' &
import http.server, os, sys
port, folder = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=folder, **k)
    def do_POST(self):
        name = os.path.basename(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.startswith("/result/") and name.replace("-", "").isalnum():
            with open(os.path.join(folder, "results", name), "wb") as f:
                f.write(body)
        self.send_response(204)
        self.end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
pages_pid=$!
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$page_port/scs-sign.html" && break; sleep 0.1; done

# Loads the page in a fresh browser and waits for its last report.
browse() { # URL MODE
  "$chromium" --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$root/chromium-$2" \
    "$1" >"$root/chromium-$2.out" 2>&1 &
  browser_pid=$!
  local i
  for i in $(seq 1 600); do
    [ -f "$work/results/done-$2" ] && break
    sleep 0.2
  done
  kill "$browser_pid" 2>/dev/null
  wait "$browser_pid" 2>/dev/null
  browser_pid=""
  [ -f "$work/results/done-$2" ]
}
service="http://127.0.0.1:$scs_port"
report="http://127.0.0.1:$page_port"
check "page signs" browse "$allowed/scs-sign.html?scs=$service&report=$report&mode=sign" sign
# localhost is another origin than 127.0.0.1 for the site rules.
check "page of another site" browse "http://localhost:$page_port/scs-sign.html?scs=$service&report=$report&mode=site" site
check "page from a file" browse "file://$work/scs-sign.html?scs=$service&report=$report&mode=file" file

member() { python3 -c 'import json, sys; v = json.load(open(sys.argv[1])).get(sys.argv[2]); print("" if v is None else v if isinstance(v, (str, int)) else " ".join(v))' "$@" 2>/dev/null; }

check "version" test "$(member "$work/results/version" hashAlgorithms)" = "SHA1, SHA224, SHA256, SHA384, SHA512"
printf 'abc' >"$work/data.bin"
verify() { # RESULT CONTENT-TYPE SIGNATURE-TYPE
  local file="$work/results/$1" name="$1"
  [ "$(member "$file" status)" = ok ] || { cat "$file"; return 1; }
  [ "$(member "$file" signatureAlgorithm)" = SHA256withECDSA ] || return 1
  member "$file" signature | base64 -d >"$work/$name.sig" || return 1
  if [ "$3" = cms ]; then
    $o cms -verify -binary -inform DER -in "$work/$name.sig" -content "$work/data.bin" -CAfile "$work/ca.pem" \
      -out /dev/null 2>"$work/$name.err" || { cat "$work/$name.err"; return 1; }
    return 0
  fi
  local i=0 certificate
  for certificate in $(member "$file" chain); do
    printf '%s' "$certificate" | base64 -d | $o x509 -inform DER -out "$work/$name.chain$i.pem" || return 1
    i=$((i + 1))
  done
  [ "$i" = 2 ] || { echo "chain of $i certificates"; return 1; }
  cmp -s <($o x509 -in "$work/$name.chain0.pem" -outform DER) "$work/ec.der" || { echo "another signer"; return 1; }
  $o verify -CAfile "$work/$name.chain1.pem" "$work/$name.chain0.pem" >/dev/null || return 1
  cmp -s <($o x509 -in "$work/$name.chain1.pem" -outform DER) <($o x509 -in "$work/ca.pem" -outform DER) || return 1
  $o x509 -in "$work/$name.chain0.pem" -pubkey -noout >"$work/$name.pub" || return 1
  $o dgst -sha256 -verify "$work/$name.pub" -signature "$work/$name.sig" "$work/data.bin"
}
for method in post get; do
  for content in data digest; do
    for kind in signature cms; do
      check "$method $content $kind verified" verify "$method-$content-$kind" "$content" "$kind"
    done
  done
done
# The secure instance under TLS, its CA trusted through the NSS database.
check "CA installed" ca_listed
check "https page signs" browse "$allowed/scs-sign.html?scs=https://127.0.0.1:$secure_port&report=$report&mode=secure" secure
check "https signature verified" verify secure data signature

refused() { # RESULT CODE
  [ "$(member "$work/results/$1" reasonCode)" = "$2" ] && [ -z "$(member "$work/results/$1" signature)" ]
}
check "another site refused" refused site 401
check "file page refused" refused file 403

# ---- requests no page makes ----
scs_curl() { curl -s --max-time 20 "$@"; }
code_of() { python3 -c 'import json, sys; print(json.loads(sys.stdin.read()).get("reasonCode", ""))' 2>/dev/null; }
body='{"content": "YWJj", "signatureType": "signature"}'
check "no origin refused" test "$(scs_curl -H 'Content-Type: application/json' -d "$body" "$service/sign" | code_of)" = 403
check "GET without origin refused" test "$(scs_curl "$service/sign?content=YWJj" | code_of)" = 403
check "broken JSON" test "$(scs_curl -H "Origin: $allowed" -d '{"content": "YWJj",' "$service/sign" | code_of)" = 400
# A selector no certificate matches, with a member the service does not know.
check "unmatched selector" test "$(scs_curl -H "Origin: $allowed" \
  -d '{"content": "YWJj", "selector": {"issuers": ["CN=nobody"], "colors": ["red"]}}' "$service/sign" | code_of)" = 401
check "duplicate header" test "$(scs_curl -H "Origin: $allowed" -H 'Content-Length: 4' -H 'Content-Length: 4' \
  -d '{"a"' "$service/sign" | code_of)" = 400
check "over-long header" test "$(scs_curl -H "X-Pad: $(head -c 9000 /dev/zero | tr '\0' a)" "$service/version" | code_of)" = 400
# A body beyond the size limit, and a length that lies: the connection ends.
head -c 200000 /dev/zero | tr '\0' ' ' >"$work/huge.json"
check "huge body closed" test -z "$(scs_curl -H "Origin: $allowed" --data-binary @"$work/huge.json" "$service/sign")"
raw() { python3 - "$scs_port" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
s.shutdown(socket.SHUT_WR)
s.settimeout(10)
out = b""
try:
    while chunk := s.recv(65536):
        out += chunk
except OSError:
    pass
sys.stdout.write(out.decode("latin-1"))
PY
}
check "lying length" test -z "$(raw 'POST /sign HTTP/1.1\r\nContent-Length: 99\r\n\r\n{}')"
check "no blank line" test -z "$(raw 'GET /version HTTP/1.1\r\nOrigin: x\r\n')"
check "still serving" test "$(ping_scs)" = pong

# ---- the service ends with the host ----
"$vemox" -service stop system >/dev/null 2>&1
wait "$server_pid" 2>/dev/null
server_pid=""
check "stops with the host" test -z "$(ping_scs)"
check "CA removed at the stop" test ! "$(ca_listed && echo listed)"

echo "summary: $failures failed"
[ "$failures" = 0 ]
