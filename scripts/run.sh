#!/usr/bin/env bash
# Sets up and builds the library and the host executable, shows what was
# built and what the library exports, then runs the host with a harmless
# command: a configuration value set and read back through "-config", in
# a private state root, on the built-in configuration (no main file); then
# vemox.so as a PKCS#11 module: a soft token created through its own
# interface by vemox-mktoken, initialised, given an RSA key and used to sign
# by pkcs11-tool, with OpenSSL checking the signature, and deleted again by
# "vemox -token delete".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build -DVEMOX_UNIT_TESTS=OFF -DVEMOX_BENCH=OFF

echo "Built:"
ls -l build/vemox.so build/vemox build/vemox-mktoken
echo "Exports of vemox.so:"
exports="$(nm -D --defined-only build/vemox.so | awk '$2 ~ /^[TDBWV]$/ {print $3}' | sort)"
if [ -n "$exports" ]; then echo "$exports"; else echo "  (none yet)"; fi

demo="$(mktemp -d)"
trap 'rm -rf "$demo"' EXIT
export VEMOX_ROOT="$demo"
echo "Running: vemox -config set / get"
build/vemox -config set -path "$demo/demo.cfg" -section Demo -entry Greeting -value "Hello from vemox"
build/vemox -config get -path "$demo/demo.cfg" -section Demo -entry Greeting -value "$demo/greeting.txt"
echo "  [Demo] Greeting = $(cat "$demo/greeting.txt")"
# The module as it comes, on its built-in configuration and no reader: a
# soft token made through the module's own interface, then used by
# pkcs11-tool.
p11() { pkcs11-tool --module build/vemox.so "$@"; }
echo "Running: vemox-mktoken Demo (\"vemox-createtoken\" and C_Reinitialize through vemox.so)"
slot="$(build/vemox-mktoken Demo)"
echo "  new soft token 'Demo' in slot $slot"
echo "Running: pkcs11-tool --module build/vemox.so on that token"
p11 -L
# The soft token has one PIN: initialisation sets it, its owner changes it.
p11 --slot "$slot" --init-token --label Demo --so-pin 87654321
p11 --slot "$slot" --login --pin 87654321 --change-pin --new-pin 123456
p11 --slot "$slot" --login --pin 123456 --keypairgen --key-type rsa:2048 --id 01 --label demo-key
echo "Hello from vemox" >"$demo/message.txt"
p11 --slot "$slot" --login --pin 123456 --sign -m SHA256-RSA-PKCS --id 01 \
  -i "$demo/message.txt" -o "$demo/message.sig"
p11 --slot "$slot" --read-object --type pubkey --id 01 -o "$demo/demo-key.der"
echo "  OpenSSL checks the token's signature:"
openssl dgst -sha256 -keyform DER -verify "$demo/demo-key.der" -signature "$demo/message.sig" "$demo/message.txt"
p11 --slot "$slot" -O
echo "Running: vemox -token delete -name Demo (the soft token goes again)"
build/vemox -token delete -name Demo </dev/null
p11 -L
