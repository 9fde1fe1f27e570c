#!/usr/bin/env bash
# "vemox -webauthn" against the tests' security-key library (named to the
# loader by a "Load" entry): the answer files verify with python3-fido2 as a
# relying party's server verifies them, the structures handed to the
# platform hold what the request asked for (the first four algorithms, the
# hmac-secret flag, cross-platform attachment, resident key, required user
# verification, direct attestation), a base64url request gets a Base64
# answer, a custom result template is taken only with its markers, and a
# quote in the challenge stays inside its string. Without the library, with
# a cancelled request, without a challenge or with broken requests the
# command exits 1, writes no answer and does not crash.
#
# Usage: webauthn.sh BUILD_DIR SECURITY_KEY_LIBRARY
set -uo pipefail

build="${1:-}"
library="${2:-}"
die() { echo "FAIL: $*" >&2; exit 1; }
python=/usr/bin/python3
verify="$(cd "$(dirname "$0")" && pwd)/webauthn-verify.py"
host="$build/vemox"
[ -x "$host" ] || die "no program $host"
[ -f "$library" ] || die "no library $library"
"$python" -c "import fido2.server, fido2.ctap2, fido2.client" || die "python3-fido2 is missing"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-webauthn-XXXXXX")" || die "mktemp"
work="$root/work"
export VEMOX_ROOT="$root" HOME="$root/home"
unset vemoxconfig
mkdir -p "$HOME" "$root/Vemox" "$work"
trap '"$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"' EXIT
export VEMOX_WEBAUTHN_RECORD="$work/record.txt"
config="$root/Vemox/vemox.cfg"

# configure [EXTRA-LINES]: the library named to the loader, a trace file.
configure() {
  printf '[Load]\n1=webauthn,%s\n[Trace]\nPath=%s\n%s' "$library" "$work/trace.txt" "${1:-}" >"$config"
  rm -f "$work/trace.txt"
}
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
challenge="$(printf 'a challenge of the relying party' | b64url)"
user_id="$(printf 'user-7' | b64url)"
request() {  # request RP_ID ALGORITHMS HMAC [CHALLENGE]
  printf '{"challenge": "%s", "rp": {"id": "%s", "name": "Example Inc"},
  "user": {"id": "%s", "name": "alice@example.org", "displayName": "Alice"},
  "pubKeyCredParams": [%s], "timeout": 60000,
  "extensions": {"hmacCreateSecret": %s}}' "${4:-$challenge}" "$1" "$user_id" "$2" "$3"
}
params() { local a out=""; for a in "$@"; do out+="${out:+, }{\"type\": \"public-key\", \"alg\": $a}"; done; printf '%s' "$out"; }
record() { sed -n "s/^$1=//p" "$work/record.txt"; }
run() { rm -f "$work/answer.json"; "$host" -webauthn -request "$work/request.json" -response "$work/answer.json" 2>"$work/err.txt"; }

configure
# One request through the whole path, the structures checked.
request example.org "$(params -7 -257)" true >"$work/request.json"
run || die "the request failed: $(cat "$work/err.txt")"
out="$("$python" "$verify" "$work/answer.json" example.org https://example.org "$challenge")" || die "$out"
[ "$(record algorithms)" = "-7,-257" ] || die "algorithms $(record algorithms)"
[ "$(record rp.id)/$(record rp.name)" = "example.org/Example Inc" ] || die "relying party $(record rp.id)"
[ "$(record user.id)" = "$(printf 'user-7' | xxd -p)" ] || die "user id $(record user.id)"
[ "$(record user.name)/$(record user.displayName)" = "alice@example.org/Alice" ] || die "user names"
[ "$(record client.hash)" = SHA-256 ] || die "client data hash $(record client.hash)"
for pair in version=7 timeout=60000 attachment=2 residentKey=1 userVerification=1 attestation=3; do
  [ "$(record "options.${pair%%=*}")" = "${pair#*=}" ] || die "option ${pair%%=*} is $(record "options.${pair%%=*}")"
done
[ "$(record extension)" = "hmac-secret:1" ] || die "extension $(record extension)"
grep -q '"hmac-secret": true' "$work/answer.json" || die "the answer does not report the hmac secret"
grep -q '"displayName": "Vemox: ' "$work/answer.json" || die "display name: $(cat "$work/answer.json")"
grep -q "WebAuthN - Relying party 'example.org' 'Example Inc'" "$work/trace.txt" || die "no relying-party line"
echo "ok credential verified"

# Edge cases: each row a request, the verifier's origin, the algorithms
# the platform must see and the hmac flag.
while IFS='|' read -r name rp origin algs hmac want_algs want_hmac; do
  # shellcheck disable=SC2086 # a list of numbers
  request "$rp" "$(params $algs)" "$hmac" >"$work/request.json"
  run || die "$name: the request failed: $(cat "$work/err.txt")"
  out="$("$python" "$verify" "$work/answer.json" "$rp" "$origin" "$challenge")" || die "$name: $out"
  [ "$(record algorithms)" = "$want_algs" ] || die "$name: algorithms $(record algorithms)"
  [ "$(record extension)" = "hmac-secret:$want_hmac" ] || die "$name: extension $(record extension)"
  echo "ok $name"
done <<'ROWS'
five algorithms pass four|example.org|https://example.org|-7 -257 -8 -37 -35|false|-7,-257,-8,-37|0
origin with scheme kept|https://login.example.org|https://login.example.org|-7|false|-7|0
hmac flag case-sensitive|example.org|https://example.org|-7|True|-7|0
ROWS

# A base64url request gets the standard Base64 of the answer.
request example.org "$(params -7)" false | b64url >"$work/request.json"
run || die "base64url: the request failed: $(cat "$work/err.txt")"
! grep -q '{' "$work/answer.json" || die "base64url: the answer is not encoded"
out="$("$python" "$verify" "$work/answer.json" example.org https://example.org "$challenge" base64)" || die "base64url: $out"
echo "ok base64url request, Base64 answer"

# A custom result template is used only when it holds its markers.
configure $'[Custom]\nWebAuthN_FormatCreateResult={"only": "{CRED-ID}"}\n'
request example.org "$(params -7)" false >"$work/request.json"
run || die "custom template: $(cat "$work/err.txt")"
out="$("$python" "$verify" "$work/answer.json" example.org https://example.org "$challenge")" || die "custom without marker: $out"
configure $'[Custom]\nWebAuthN_FormatCreateResult={"id": "{CRED-ID}", "data": "{CLIENT-DATA}", "hmac": {HMAC-SECRET}}\n'
run || die "custom template: $(cat "$work/err.txt")"
"$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); assert set(d)=={"id","data","hmac"} and d["hmac"] is False' \
  "$work/answer.json" || die "the custom template was not used: $(cat "$work/answer.json")"
echo "ok custom result template"

# A quote in the challenge: the reader stops at it and the client data
# stays JSON with the challenge inside its string.
configure
request example.org "$(params -7)" false 'ab\"cd' >"$work/request.json"
run || die "quote: $(cat "$work/err.txt")"
"$python" - "$work/answer.json" <<'PY' || die "quote: the client data is broken"
import base64, json, sys
answer = json.load(open(sys.argv[1]))
data = answer["publicKeyCredential"]["response"]["clientDataJSON"]
client = json.loads(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))
assert client["challenge"] == "ab\\", client
assert client["type"] == "webauthn.create" and client["origin"] == "https://example.org", client
PY
echo "ok quote in the challenge"

# Failures: exit 1, no answer file, the reason traced.
fails() {  # fails NAME TRACE-TEXT
  run && die "$1: the command succeeded"
  [ -e "$work/answer.json" ] && die "$1: an answer was written"
  [ -z "$2" ] || grep -qF "$2" "$work/trace.txt" || die "$1: no trace line '$2'"
  echo "ok $1 fails"
}
request example.org "$(params -7)" false >"$work/request.json"
VEMOX_WEBAUTHN_CANCEL=1 fails "cancelled by the user" "Make credential failed 0x800704C7"
request example.org "$(params -257)" false >"$work/request.json"
fails "no supported algorithm" "Make credential failed 0x80090029"
printf '{"rp": {"id": "example.org"}, "user": {"id": "AA"}}' >"$work/request.json"
fails "no challenge" "WebAuthN - Request without challenge"
for broken in '{"challenge": "abc' '{"challenge": "x", "rp": {"id": "a"' '{"challenge"' '!!!' "$(head -c 100000 /dev/zero | tr '\0' '{')"; do
  printf '%s' "$broken" >"$work/request.json"
  run
  code=$?
  [ "$code" -lt 128 ] || die "broken request '${broken:0:20}' crashed"
  [ "$code" -eq 1 ] || die "broken request '${broken:0:20}' gave $code"
  [ ! -e "$work/answer.json" ] || die "broken request '${broken:0:20}' gave an answer"
done
long="$(head -c 20000 /dev/zero | tr '\0' 'x')"
request "$long.example" "$(params -7)" false "$long" >"$work/request.json"
run || die "long fields: $(cat "$work/err.txt")"
out="$("$python" "$verify" "$work/answer.json" "$long.example" "https://$long.example" "$long")" || die "long fields: $out"
echo "ok broken and over-long requests"
rm -f "$work/answer.json"
"$host" -webauthn -request "$work/request.json" 2>/dev/null && die "a missing -response succeeded"
"$host" -webauthn -request "$work/none.json" -response "$work/answer.json" 2>/dev/null && die "a missing request file succeeded"
[ -e "$work/answer.json" ] && die "an answer without a request"
echo "ok missing options and files fail"

# Without the library: NTE_FAIL.
printf '[Trace]\nPath=%s\n' "$work/trace.txt" >"$config"
rm -f "$work/trace.txt"
request example.org "$(params -7)" false >"$work/request.json"
fails "no webauthn library" "Make credential failed 0x80090020"
echo "all webauthn checks passed"
