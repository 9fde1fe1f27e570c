#!/usr/bin/env bash
# Makes the PKCS#12 files whose certificates are version 3 end entities
# (basicConstraints CA:FALSE) under a version 3 CA, as the import tells end
# entities from CAs by them (a version 1 certificate counts as a CA). The
# outputs are committed; run again only to change them.
#   tests/data/pkcs12/make-v3.sh
set -euo pipefail
cd "$(dirname "$0")"
o=openssl
password=test1234
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature\n' >"$tmp/ee.ext"
$o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ca.key"
$o req -new -x509 -key "$tmp/ca.key" -subj "/CN=Test v3 CA" -days 7300 -out "$tmp/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE
$o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$tmp/rsa.key" 2>/dev/null
$o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ec.key"
for k in rsa ec; do
  $o req -new -key "$tmp/$k.key" -subj "/CN=Test v3 $k" -out "$tmp/$k.csr"
  $o x509 -req -in "$tmp/$k.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 7300 \
    -extfile "$tmp/ee.ext" -out "$tmp/$k.pem" 2>/dev/null
done
export(){ # name key cert options...
  local name=$1 key=$2 cert=$3
  shift 3
  $o pkcs12 -export -inkey "$key" -in "$cert" -passout "pass:$password" -out "$name.p12" "$@"
}
export v3-rsa "$tmp/rsa.key" "$tmp/rsa.pem" -legacy
export v3-ec "$tmp/ec.key" "$tmp/ec.pem" -legacy
# Without the legacy provider: 3DES for key and certificates, SHA-256 MAC.
export v3-rsa-3des "$tmp/rsa.key" "$tmp/rsa.pem" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES
export v3-ec-3des "$tmp/ec.key" "$tmp/ec.pem" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES
# The CA's certificate behind the key's.
export v3-chain "$tmp/rsa.key" "$tmp/rsa.pem" -certfile "$tmp/ca.pem" -legacy
