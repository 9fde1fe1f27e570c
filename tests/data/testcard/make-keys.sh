#!/usr/bin/env bash
# Makes the test card's key pair and certificate once; the results are kept
# in the repository, so the tests never need openssl to build.
#
#   make-keys.sh [FOLDER]   (default: the folder of this script)
#
# Writes key.pem (the private key), cert.der and cert.pem (a self-signed
# X.509 certificate of the key), pubkey.der (its SubjectPublicKeyInfo) and
# TestCardKey.inc: C++ initialisers of e, p, q and the two DER files for the
# card simulator.
set -euo pipefail

dir="${1:-$(cd "$(dirname "$0")" && pwd)}"
cd "$dir"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:65537 -out key.pem
openssl req -new -x509 -key key.pem -sha256 -days 36500 -subj "/O=Vemox/CN=Vemox Test Card" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" -out cert.pem
openssl x509 -in cert.pem -outform DER -out cert.der
openssl pkey -in key.pem -pubout -outform DER -out pubkey.der

# One component of "openssl rsa -text" as hex without the sign byte.
component() {
  openssl rsa -in key.pem -noout -text 2>/dev/null | awk -v want="$1:" '
    $1 == want { on = 1; next }
    on && /^[a-zA-Z]/ { on = 0 }
    on { gsub(/[ :]/, ""); printf "%s", $0 }' | sed 's/^00//'
}

array() {
  local name=$1 hex=$2
  printf 'inline const std::vector<u8> %s = {\n' "$name"
  printf '%s' "$hex" | xxd -r -p | xxd -i | sed 's/^/ /'
  printf '};\n'
}

{
  echo "// Made by make-keys.sh: the test card's RSA-2048 key and certificate."
  echo "// NOLINTBEGIN"
  array kTestCardPublicExponent "010001"
  array kTestCardPrime1 "$(component prime1)"
  array kTestCardPrime2 "$(component prime2)"
  array kTestCardCertificate "$(xxd -p cert.der | tr -d '\n')"
  array kTestCardPublicKey "$(xxd -p pubkey.der | tr -d '\n')"
  echo "// NOLINTEND"
} >TestCardKey.inc
