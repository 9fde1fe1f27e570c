#!/usr/bin/env bash
# Makes the self-test tool's 13 PKCS#12 test credentials with openssl and
# prints them as the rows of src/admin/TestCredentials.cpp: one
# self-signed certificate and key of each algorithm and size, all under
# the one test password. Run by hand when the table is to be renewed.
#
# Usage: make-test-credentials.sh PASSWORD
set -euo pipefail
password="${1:?password}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# name, key options, key usage
make() {
  local name="$1" key="$2" usage="$3"
  openssl req -x509 -newkey "$key" -nodes -keyout "$work/$name.key" -out "$work/$name.crt" -days 7300 \
    -subj "/CN=Vemox Test $name/O=Vemox Test Credentials" -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,$usage" \
    -addext "extendedKeyUsage=clientAuth,emailProtection" >/dev/null 2>&1
  openssl pkcs12 -export -inkey "$work/$name.key" -in "$work/$name.crt" -name "$name" \
    -passout "pass:$password" -out "$work/$name.p12"
  printf 'const char k%s[] =\n' "$name"
  base64 -w 0 "$work/$name.p12" | fold -w 96 | sed 's/.*/    "&"/'
  printf ';\n'
}
make RsaKeyx1024User1 rsa:1024 "digitalSignature,keyEncipherment,dataEncipherment"
make RsaKeyx1024User2 rsa:1024 "digitalSignature,keyEncipherment,dataEncipherment"
make RsaSign1024User1 rsa:1024 "digitalSignature,nonRepudiation"
make RsaSign1024User2 rsa:1024 "digitalSignature,nonRepudiation"
make RsaKeyx2048User1 rsa:2048 "digitalSignature,keyEncipherment,dataEncipherment"
make RsaKeyx2048User2 rsa:2048 "digitalSignature,keyEncipherment,dataEncipherment"
make RsaSign2048 rsa:2048 "digitalSignature,nonRepudiation"
for bits in 256 384 521; do
  curve="$([ "$bits" = 256 ] && echo prime256v1 || echo "secp${bits}r1")"
  openssl ecparam -name "$curve" -out "$work/$curve.pem"
  make "Ecdh$bits" "ec:$work/$curve.pem" "digitalSignature,keyAgreement"
  make "Ecdsa$bits" "ec:$work/$curve.pem" "digitalSignature"
done
