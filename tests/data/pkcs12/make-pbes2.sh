#!/usr/bin/env bash
# Makes the PBES2 files (RFC 8018: PBKDF2 and a CBC cipher) from the keys
# and certificates that make.sh wrote: PFX files as "openssl pkcs12 -export"
# writes them today, and encrypted keys (EncryptedPrivateKeyInfo, the
# content of a shrouded key bag) for each HMAC of the derivation and each
# cipher. The outputs are committed; run again only to change them.
#   tests/data/pkcs12/make-pbes2.sh
set -euo pipefail
cd "$(dirname "$0")"
o=openssl
password=test1234
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for k in rsa ec; do
  $o pkey -inform DER -in $k-key.der -out "$tmp/$k.key"
  $o x509 -inform DER -in $k-cert.der -out "$tmp/$k.pem"
done
export(){ # name key options...
  local name=$1 key=$2
  shift 2
  $o pkcs12 -export -inkey "$tmp/$key.key" -in "$tmp/$key.pem" -passout "pass:$password" -out "$name.p12" "$@"
}
# The default of OpenSSL 3 for an EC key (pbes2.p12 is the RSA one).
export pbes2-ec ec
export pbes2-aes128-sha512 rsa -keypbe AES-128-CBC -macalg sha512
export pbes2-aes192-3des ec -keypbe AES-192-CBC -certpbe DES-EDE3-CBC
# A key under a cipher the import does not run.
export pbes2-camellia rsa -keypbe CAMELLIA-128-CBC
# One encrypted key per HMAC, the ciphers spread over them.
key(){ # name prf cipher
  $o pkcs8 -topk8 -inform DER -in ec-key.der -outform DER -out "$1.der" -passout "pass:$password" \
    -v2 "$3" -v2prf "$2"
}
key pbes2-key-sha1-aes128 hmacWithSHA1 aes-128-cbc
key pbes2-key-sha224-aes192 hmacWithSHA224 aes-192-cbc
key pbes2-key-sha256-3des hmacWithSHA256 des-ede3-cbc
key pbes2-key-sha384-aes256 hmacWithSHA384 aes-256-cbc
key pbes2-key-sha512-aes128 hmacWithSHA512 aes-128-cbc
# Neither derivation nor cipher of these is one the import runs.
$o pkcs8 -topk8 -inform DER -in ec-key.der -outform DER -out pbes2-key-scrypt.der -passout "pass:$password" -scrypt
key pbes2-key-camellia hmacWithSHA256 camellia-128-cbc
