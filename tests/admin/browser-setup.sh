#!/usr/bin/env bash
# Setup's browser registration as the browsers' own tools see it, in a
# private home folder and state root:
#   - "-setup pkcs11 -install -path STAGE": modutil lists our module with the
#     staged path in a Firefox ESR profile that certutil made (found through
#     a hand-written profiles.ini) and in $HOME/.pki/nssdb; a second run
#     leaves one module; a profile that cannot be opened fails alone; the
#     removal takes ours and keeps a foreign module; "updateusermode" puts
#     the installed library in and copies the NPAPI plug-in;
#   - "-setup webext -install user": headless Chromium, its user data in
#     $HOME/.config/chromium, starts the host program through the manifest
#     setup wrote, and the unpacked test extension (whose key gives the
#     identifier the manifest allows) reads "version" from it; the removal
#     takes every file of it away again.
# Usage: browser-setup.sh BUILD_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
chromium=/usr/bin/chromium
for tool in certutil modutil "$chromium" python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export VEMOX_ROOT="$work/root" HOME="$work/home"
mkdir -p "$VEMOX_ROOT" "$HOME"
failed=0
check() { # NAME COMMAND...
  local name="$1"
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failed=1; fi
}
vemox() { "$build/vemox" "$@" >>"$work/vemox.out" 2>&1; }

# The staged library is this build's (a link, so that the module NSS loads
# into the setup process is the library already running there).
stage="$work/stage"
mkdir -p "$stage"
ln -s "$build/vemox.so" "$stage/vemox.so"
profiles="$HOME/.mozilla/firefox"
mkdir -p "$profiles/t1.default-esr" "$HOME/.pki/nssdb"
certutil -N -d "sql:$profiles/t1.default-esr" --empty-password
certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
printf 'no database' >"$profiles/broken"
cat >"$profiles/profiles.ini" <<INI
[General]
StartWithLastProfile=1

[Profile0]
Name=default-esr
IsRelative=1
Path=t1.default-esr
Default=1

[Profile1]
Name=broken
IsRelative=1
Path=broken
INI
modutil -force -add Foreign -libfile /usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so -dbdir "sql:$HOME/.pki/nssdb" >/dev/null 2>&1
listed() { # DATABASE NAME -> the module's library, as modutil lists it
  modutil -force -list -dbdir "sql:$1" 2>/dev/null |
    awk -v n="$2" '/^ *[0-9]+\. /{ sub(/^ *[0-9]+\. /, ""); name = $0 } /library name:/ && name == n { sub(/.*library name: */, ""); print }'
}
ours_once() { # DATABASE
  [ "$(listed "$1" Vemox)" = "$stage/vemox.so" ]
}
check "pkcs11 install" vemox -setup pkcs11 -install -path "$stage"
check "pkcs11 install again" vemox -setup pkcs11 -install -path "$stage"
check "module in the Firefox profile, once" ours_once "$profiles/t1.default-esr"
check "module in Chromium's database, once" ours_once "$HOME/.pki/nssdb"
check "foreign module beside ours" test -n "$(listed "$HOME/.pki/nssdb" Foreign)"
check "pkcs11 uninstall" vemox -setup pkcs11 -uninstall -path "$stage"
check "our module gone" test -z "$(listed "$profiles/t1.default-esr" Vemox)$(listed "$HOME/.pki/nssdb" Vemox)"
check "foreign module kept" test -n "$(listed "$HOME/.pki/nssdb" Foreign)"

# The host program and the library in the install folder, where the
# per-user update and the manifests find them.
install="$VEMOX_ROOT/Vemox"
mkdir -p "$install"
ln -s "$build/vemox" "$install/vemox"
ln -s "$build/vemox.so" "$install/vemox.so"
# "updateusermode" registers the installed library and answers false.
check "updateusermode answers false" eval '! vemox -setup updateusermode'
check "updateusermode put the installed module in" test "$(listed "$HOME/.pki/nssdb" Vemox)" = "$install/vemox.so"
check "updateusermode copied the plug-in" cmp -s "$build/vemox.so" "$HOME/.mozilla/plugins/npvemox.so"
check "pkcs11 and npapi uninstall" eval 'vemox -setup pkcs11 -uninstall && vemox -setup npapi -uninstall'
check "plug-in copy gone" test ! -e "$HOME/.mozilla/plugins/npvemox.so"
rm -rf "$HOME/.mozilla" "$HOME/.pki"
# Setup's own folders of the browsers (Chromium writes more of its own).
ours() { (cd "$HOME" && find .mozilla .config/microsoft-edge ".config/chromium/NativeMessagingHosts" \
  ".config/chromium/External Extensions" -type f 2>/dev/null | sort); }
before="$(ours)"
check "webext install" vemox -setup webext -install user
manifest="$HOME/.config/chromium/NativeMessagingHosts/org.vemox.plugin.json"
check "manifest names the host program" python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
assert m["path"] == sys.argv[2] and m["type"] == "stdio", m
assert m["allowed_origins"] == ["chrome-extension://geejigakjbbpingbhdiopmggkdmbgbdd/"], m
' "$manifest" "$install/vemox"
check "Firefox manifest has its documented fields" python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
assert set(m) >= {"name", "description", "path", "type", "allowed_extensions"}, m
assert m["name"] == "org.vemox.plugin" and m["type"] == "stdio" and m["allowed_extensions"], m
' "$HOME/.mozilla/native-messaging-hosts/org.vemox.plugin.json"

# The extension posts what the host answered to this server.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/results"
python3 - "$port" "$work/results" <<'PY' &
import http.server, os, sys
port, folder = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(os.path.join(folder, "reply.tmp"), "wb") as f:
            f.write(body)
        os.rename(os.path.join(folder, "reply.tmp"), os.path.join(folder, "reply"))
        self.send_response(204)
        self.end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
server_pid=$!
cp -r "$here/webext/extension" "$work/extension"
printf 'const REPORT_URL = "http://127.0.0.1:%s/reply";\n' "$port" >"$work/extension/report.js"
"$chromium" --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$HOME/.config/chromium" \
  --disable-features=DisableLoadExtensionCommandLineSwitch --load-extension="$work/extension" about:blank \
  >"$work/chromium.out" 2>&1 &
browser_pid=$!
# A loaded two-core machine has taken over a minute to start Chromium and
# the host.
for _ in $(seq 1 750); do
  [ -f "$work/results/reply" ] && break
  sleep 0.2
done
kill "$browser_pid" 2>/dev/null
wait "$browser_pid" 2>/dev/null
version_read() {
  python3 -c '
import base64, json, re, sys
r = json.load(open(sys.argv[1]))
reply = r.get("reply")
assert isinstance(reply, str) and reply.startswith("getproperty version "), r
version = base64.b64decode(reply[len("getproperty version "):].rstrip(";")).decode()
assert re.fullmatch(r"[0-9]+(\.[0-9]+)+", version), version
' "$work/results/reply" || { cat "$work/results/reply" 2>/dev/null; tail -n 20 "$work/chromium.out"; return 1; }
}
check "the extension reads the version through the installed manifest" version_read
# Firefox starts the host with our manifest's path and the extension's
# identifier.
firefox_host() {
  python3 - "$install/vemox" "$HOME/.mozilla/native-messaging-hosts/org.vemox.plugin.json" <<'PY'
import json, struct, subprocess, sys
proc = subprocess.Popen([sys.argv[1], sys.argv[2], "webext@vemox.org"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
request = json.dumps({"text": "getproperty version"}).encode()
out, _ = proc.communicate(struct.pack("=I", len(request)) + request, timeout=60)
(n,) = struct.unpack("=I", out[:4])
reply = json.loads(out[4:4 + n])
assert reply.startswith("getproperty version "), reply
PY
}
check "Firefox's start line reaches the host's loop" firefox_host
check "webext uninstall" vemox -setup webext -uninstall user
after="$(ours)"
check "setup's files gone again" test "$before" = "$after"
[ "$failed" = 0 ] || { echo "== vemox output"; cat "$work/vemox.out"; }
exit "$failed"
