#!/usr/bin/env bash
# The token commands of the vemox program as pkcs11-tool sees their result
# on vemox.so, in a private state root: "-token create" and "delete" make a
# soft token come and go, and "-token import" of PFX files made here by
# "openssl pkcs12 -export" (RSA and EC keys; its default PBES2, PBES2 with
# AES-128 and a SHA-512 MAC, -legacy, PKCS#12 3DES, a chain) gives a private
# key, a public key and a certificate with one CKA_ID, which pkcs11-tool
# signs with and openssl verifies; NSS's pk12util imports the same files
# into vemox.so. A wrong pass phrase creates nothing. Without pkcs11-tool or
# openssl it fails.
#
# Usage: token-import.sh BUILD_DIR
set -uo pipefail

build="${1:-}"
die() { echo "FAIL: $*" >&2; exit 1; }

command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"
command -v openssl >/dev/null || die "openssl is not installed"
module="$build/vemox.so"
vemox="$build/vemox"
[ -f "$module" ] || die "no module $module"
[ -x "$vemox" ] || die "no program $vemox"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-import-XXXXXX")" || die "mktemp"
trap '"$build/tests/vemox-remove-locks" "$root" "$root/hsm" 2>/dev/null; rm -rf "$root"' EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
mkdir -p "$HOME" "$root/Vemox" "$root/work"
unset vemoxconfig
printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n' >"$root/Vemox/vemox.cfg"
# TOKEN_IMPORT_TRACE=FILE keeps the library's trace there.
[ -n "${TOKEN_IMPORT_TRACE:-}" ] && printf '[Trace]\nPath=%s\n' "$TOKEN_IMPORT_TRACE" >>"$root/Vemox/vemox.cfg"
work="$root/work"
label="import-$$"
pin=246813
pass=pfx-pass

p11() { pkcs11-tool --module "$module" "$@"; }
labels() { p11 -L 2>/dev/null | sed -n 's/^ *token label *: *//p'; }

# ---- the files ----
o=openssl
# Version 3 end entities: a version 1 certificate counts as a CA.
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature\n' >"$work/ee.ext"
$o req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj "/CN=Import CA" -days 30 -addext basicConstraints=critical,CA:TRUE 2>/dev/null || die "CA"
make_pfx() { # name key-algorithm-options... -- pkcs12 options...
  local name=$1
  shift
  local keyopts=()
  while [ "$1" != "--" ]; do keyopts+=("$1"); shift; done
  shift
  $o genpkey "${keyopts[@]}" -out "$work/$name.key" 2>/dev/null || return 1
  $o req -new -key "$work/$name.key" -subj "/CN=Import $name" -out "$work/$name.csr" || return 1
  $o x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 30 \
    -extfile "$work/ee.ext" -out "$work/$name.pem" 2>/dev/null || return 1
  $o pkcs12 -export -inkey "$work/$name.key" -in "$work/$name.pem" -passout "pass:$pass" \
    -out "$work/$name.p12" "$@"
}
# -legacy: RC2-40 certificates and a 3DES key under a SHA-1 MAC; openssl's
# default: PBES2 (PBKDF2 with HMAC-SHA-256, AES-256-CBC) under a SHA-256
# MAC; and PBES2 with AES-128-CBC for the key under a SHA-512 MAC. With
# -keypbe PBE-SHA1-3DES both under the PKCS#12 3DES.
make_pfx rsa-legacy -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -- -legacy || die "rsa-legacy"
make_pfx ec-legacy -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -- -legacy || die "ec-legacy"
make_pfx rsa-default -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -- || die "rsa-default"
make_pfx ec-default -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -- || die "ec-default"
make_pfx rsa-aes128 -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -- -keypbe AES-128-CBC -macalg sha512 ||
  die "rsa-aes128"
make_pfx rsa-3des -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -- -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES ||
  die "rsa-3des"
make_pfx ec-3des -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -- -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES ||
  die "ec-3des"
make_pfx chain -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -- -certfile "$work/ca.pem" -legacy || die "chain"

# ---- create ----
labels | grep -qx "$label" && die "token '$label' is there before it was created"
"$vemox" -token create -name "$label" -pin-min 4 || die "-token create failed ($?)"
labels | grep -qx "$label" || die "pkcs11-tool does not list the new token '$label'"
"$vemox" -token init -name "$label" -sokey "$pin" -profile-name "$label" || die "-token init failed ($?)"

# ---- import ----
head -c 1000 /dev/urandom >"$work/data.bin"
ids() { p11 --token-label "$label" --login --pin "$pin" -O 2>/dev/null | sed -n 's/^ *ID: *//p' | sort; }
# The key of the PFX file signs on the token with the ID; openssl verifies
# with the certificate from the file.
sign_and_verify() { # token-label name id
  local token=$1 name=$2 id=$3
  if [ "${name#ec-}" != "$name" ]; then
    p11 --token-label "$token" --login --pin "$pin" --sign -m ECDSA --id "$id" --signature-format openssl \
      -i <(openssl dgst -sha256 -binary "$work/data.bin") -o "$work/$name.sig" >/dev/null 2>&1 ||
      die "$name: pkcs11-tool could not sign"
  else
    p11 --token-label "$token" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$id" \
      -i "$work/data.bin" -o "$work/$name.sig" >/dev/null 2>&1 || die "$name: pkcs11-tool could not sign"
  fi
  $o x509 -in "$work/$name.pem" -pubkey -noout >"$work/$name.pub" || die "$name: public key"
  $o dgst -sha256 -verify "$work/$name.pub" -signature "$work/$name.sig" "$work/data.bin" >/dev/null ||
    die "$name: openssl does not verify the signature"
}

for name in rsa-legacy ec-legacy rsa-default ec-default rsa-aes128 rsa-3des ec-3des chain; do
  before="$(ids | wc -l)"
  "$vemox" -token import -name "$label" -pin "$pin" -password "$pass" -file "$work/$name.p12" -label "$name" ||
    die "-token import $name failed ($?)"
  # The key, its public key and its certificate; the chain's CA
  # certificate with its public key comes along into a soft token.
  want=3
  [ "$name" = chain ] && want=5
  after="$(ids | wc -l)"
  [ $((after - before)) -eq "$want" ] || die "$name: $((after - before)) objects, not $want"
  # The ID of the private key with the label (a soft token names its
  # certificates after their subjects; -O does not filter by label).
  id="$(p11 --token-label "$label" --login --pin "$pin" -O --type privkey 2>/dev/null | awk -v want="$name" '
    /Object;/ { mine = 0 }
    /^ *label:/ { sub(/^ *label: */, ""); mine = ($0 == want) }
    /^ *ID:/ && mine { sub(/^ *ID: */, ""); print; exit }')"
  [ -n "$id" ] || die "$name: no private key with the label"
  for type in privkey pubkey cert; do
    n="$(p11 --token-label "$label" --login --pin "$pin" -O --type "$type" --id "$id" 2>/dev/null | grep -c '^ *ID:')"
    [ "$n" -ge 1 ] || die "$name: no $type with the certificate's ID $id"
  done
  sign_and_verify "$label" "$name" "$id"
  echo "imported $name (ID $id), signature verified"
done

# Twice: nothing new, still success.
count="$(ids | wc -l)"
for name in rsa-legacy ec-3des chain; do
  "$vemox" -token import -name "$label" -pin "$pin" -password "$pass" -file "$work/$name.p12" ||
    die "second import of $name failed ($?)"
done
[ "$(ids | wc -l)" -eq "$count" ] || die "the second import created objects"
# A wrong pass phrase: 0x13 and nothing created.
for name in rsa-3des ec-default rsa-aes128; do
  "$vemox" -token import -name "$label" -pin "$pin" -password wrong -file "$work/$name.p12" 2>/dev/null
  rc=$?
  [ "$rc" -eq 19 ] || die "wrong pass phrase for $name gave $rc, not 19"
done
[ "$(ids | wc -l)" -eq "$count" ] || die "a failed import created objects"
# The PIN and pass phrase from standard input do what the inline ones do.
"$vemox" -token import -name "$label" -pin - -password - -file "$work/rsa-legacy.p12" <<<"$pin
$pass" || die "import with secrets from standard input failed ($?)"

# ---- NSS ----
# pk12util imports into a token of vemox.so as NSS does: it derives the
# files' keys on the token (PBKDF2 or the PKCS#12 derivation) and lets the
# token hold what the file holds.
if command -v pk12util >/dev/null && command -v modutil >/dev/null && command -v certutil >/dev/null; then
  nss_label="nss-$$"
  "$vemox" -token create -name "$nss_label" -pin-min 4 || die "-token create for NSS failed ($?)"
  "$vemox" -token init -name "$nss_label" -sokey "$pin" -profile-name "$nss_label" || die "-token init ($?)"
  db="$work/nssdb"
  mkdir -p "$db"
  certutil -N -d "sql:$db" --empty-password || die "certutil"
  modutil -dbdir "sql:$db" -add vemox -libfile "$module" -force </dev/null >/dev/null || die "modutil"
  printf '%s\n' "$pin" >"$work/pin.txt"
  printf '%s\n' "$pass" >"$work/pass.txt"
  printf 'wrong\n' >"$work/wrong.txt"
  nss_ids() { p11 --token-label "$nss_label" --login --pin "$pin" -O 2>/dev/null | sed -n 's/^ *ID: *//p' | sort; }
  for name in rsa-default ec-default rsa-aes128 rsa-legacy ec-legacy; do
    before="$(nss_ids | wc -l)"
    pk12util -i "$work/$name.p12" -d "sql:$db" -h "$nss_label" -k "$work/pin.txt" -w "$work/wrong.txt" \
      >"$work/pk12util.txt" 2>&1 && die "pk12util took $name with a wrong pass phrase"
    [ "$(nss_ids | wc -l)" -eq "$before" ] || die "$name: a failed pk12util import created objects"
    pk12util -i "$work/$name.p12" -d "sql:$db" -h "$nss_label" -k "$work/pin.txt" -w "$work/pass.txt" \
      >"$work/pk12util.txt" 2>&1 || die "pk12util could not import $name: $(cat "$work/pk12util.txt")"
    # The certificate's ID is that of the key NSS imported.
    $o x509 -in "$work/$name.pem" -outform DER -out "$work/$name.der" || die "$name: DER"
    id="$(p11 --token-label "$nss_label" --login --pin "$pin" -O --type cert 2>/dev/null | awk -v want="Import $name" '
      /Object;/ { mine = 0 }
      /^ *subject:/ { mine = index($0, want) > 0 }
      /^ *ID:/ && mine { sub(/^ *ID: */, ""); print; exit }')"
    [ -n "$id" ] || die "$name: pk12util left no certificate on the token"
    # -O lists every object of the type, whatever --id says.
    n="$(p11 --token-label "$nss_label" --login --pin "$pin" -O --type privkey 2>/dev/null | grep -cx " *ID: *$id")"
    [ "$n" -eq 1 ] || die "$name: $n private keys with the certificate's ID $id"
    sign_and_verify "$nss_label" "$name" "$id"
    echo "pk12util imported $name (ID $id), signature verified"
  done
  "$vemox" -token delete -name "$nss_label" || die "-token delete of the NSS token failed ($?)"
else
  echo "pk12util, modutil or certutil is not installed: the NSS part is left out"
fi

# ---- delete ----
"$vemox" -token delete -name "$label" || die "-token delete failed ($?)"
labels | grep -qx "$label" && die "pkcs11-tool still lists the deleted token '$label'"
"$vemox" -token delete -name "$label"
[ $? -eq 6 ] || die "deleting a token that is not there does not give 6"
echo "created, imported into and deleted '$label'"

# ---- SoftHSM2 as the external library ----
# The program links vemox.so, whose exported entry names SoftHSM2's own
# list could bind to: the commands then called themselves and never
# returned. Token management through an external library is refused with
# 0x54, promptly, and the SoftHSM2 token stays as it was.
softhsm_lib=/usr/lib/softhsm/libsofthsm2.so
if [ -f "$softhsm_lib" ] && command -v softhsm2-util >/dev/null && command -v timeout >/dev/null; then
  hsm="$root/hsm"
  mkdir -p "$hsm/Vemox" "$hsm/tokens" "$hsm/home"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$hsm/tokens" >"$hsm/softhsm2.conf"
  printf '[PKCS11]\nSessionToken=0\n[Service PKCS11]\nLibrary=%s\n' "$softhsm_lib" >"$hsm/Vemox/vemox.cfg"
  hsm_run() { VEMOX_ROOT="$hsm" HOME="$hsm/home" SOFTHSM2_CONF="$hsm/softhsm2.conf" timeout 60 "$@"; }
  hsm_label="hsm-$$"
  hsm_run softhsm2-util --init-token --free --label "$hsm_label" --so-pin 1234 --pin 5678 >/dev/null ||
    die "softhsm2-util could not make a token"
  hsm_slot="$(hsm_run pkcs11-tool --module "$module" -L 2>/dev/null | awk -v want="$hsm_label" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
    /token label/ { sub(/^[^:]*: */, ""); if ($0 == want) { print id; exit } }')"
  [ -n "$hsm_slot" ] || die "vemox.so on SoftHSM2 does not list the token '$hsm_label'"
  while read -r what args; do
    # shellcheck disable=SC2086
    hsm_run "$vemox" $args </dev/null
    rc=$?
    [ "$rc" -ne 124 ] || die "SoftHSM2: $what did not return"
    [ "$rc" -eq 84 ] || die "SoftHSM2: $what gave $rc, not 84"
  done <<CASES
init-by-name -token init -name $hsm_label -sokey 1234 -profile-name other
init-by-slot -token init -slotid $hsm_slot -sokey 1234 -profile-name other
reset-sokey -token reset -slotid $hsm_slot -sokey 1234
CASES
  hsm_run "$vemox" -login -slotid "$hsm_slot" -user-so -pin 1234
  rc=$?
  [ "$rc" -eq 0 ] || die "SoftHSM2: -login gave $rc, not 0"
  hsm_run pkcs11-tool --module "$softhsm_lib" --token-label "$hsm_label" --login --pin 5678 -O >/dev/null 2>&1 ||
    die "SoftHSM2: the token '$hsm_label' no longer takes its PIN"
  echo "SoftHSM2: token management refused with 0x54, nothing hung"
else
  echo "SoftHSM2 is not installed: its part is left out"
fi
exit 0
