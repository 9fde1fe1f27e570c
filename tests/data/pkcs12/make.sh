#!/usr/bin/env bash
# Makes the PKCS#12 test files with the openssl program (3.x, with the
# legacy provider): keys, certificates and PFX files in the layouts other
# software writes. The outputs are committed; run again only to change them.
#   tests/data/pkcs12/make.sh
set -euo pipefail
cd "$(dirname "$0")"
o=openssl
password=test1234
long='a password of more than thirty-two characters, with é'

$o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa-key.pem 2>/dev/null
$o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec-key.pem
$o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca-key.pem
for k in rsa ec; do
  # The PrivateKeyInfo of the key as openssl reads it.
  $o pkey -in $k-key.pem | $o pkcs8 -topk8 -nocrypt -outform DER -out $k-key.der
done
$o req -new -x509 -key ca-key.pem -subj "/CN=Test CA" -days 7300 -out ca-cert.pem
for k in rsa ec; do
  $o req -new -key $k-key.pem -subj "/CN=Test $k" -out $k.csr
  $o x509 -req -in $k.csr -CA ca-cert.pem -CAkey ca-key.pem -CAcreateserial -days 7300 -out $k-cert.pem 2>/dev/null
  $o x509 -in $k-cert.pem -outform DER -out $k-cert.der
  rm -f $k.csr
done
rm -f ca-cert.srl

export(){ # name key cert password options...
  local name=$1 key=$2 cert=$3 pass=$4
  shift 4
  $o pkcs12 -export -inkey "$key" -in "$cert" -passout "pass:$pass" -out "$name.p12" "$@"
}

# The common legacy layout: 3DES key, RC2-40 certificates, SHA-1 MAC.
export legacy-rsa rsa-key.pem rsa-cert.pem $password -legacy
export legacy-ec ec-key.pem ec-cert.pem $password -legacy
# Each of the six legacy ciphers for key and certificates alike.
for pbe in PBE-SHA1-RC4-128 PBE-SHA1-RC4-40 PBE-SHA1-3DES PBE-SHA1-2DES PBE-SHA1-RC2-128 PBE-SHA1-RC2-40; do
  export "pbe-$pbe" rsa-key.pem rsa-cert.pem $password -legacy -keypbe $pbe -certpbe $pbe
done
# Neither key nor certificates encrypted: a plain key bag.
export plain rsa-key.pem rsa-cert.pem $password -legacy -keypbe NONE -certpbe NONE
export mac-sha256 rsa-key.pem rsa-cert.pem $password -legacy -macalg sha256
export mac-sha512 ec-key.pem ec-cert.pem $password -legacy -macalg sha512
export long-password rsa-key.pem rsa-cert.pem "$long" -legacy
export empty-password ec-key.pem ec-cert.pem "" -legacy
# The key's certificate behind the CA's.
cat ca-cert.pem rsa-cert.pem > chain.pem
export chain rsa-key.pem chain.pem $password -legacy 2>/dev/null
rm -f chain.pem
# Today's default: PBES2 with AES, SHA-256 MAC.
export pbes2 rsa-key.pem rsa-cert.pem $password
# No MAC: not a password-integrity file.
export no-mac rsa-key.pem rsa-cert.pem $password -legacy -nomac
# Seventy certificates and no key: more bags than a file may give.
for i in $(seq 70); do cat ca-cert.pem; done > many.pem
$o pkcs12 -export -nokeys -in many.pem -passout pass:$password -legacy -out many-bags.p12
rm -f many.pem
# Only the DER keys and certificates and the files are kept.
rm -f ./*.pem
