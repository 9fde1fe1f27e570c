#!/usr/bin/env bash
# OpenSC's mcrd driver (MICARDO / EstEID 3.x) on the EstEID simulator
# (vemox-esteid-sim) behind a vpcd reader of the test pcscd: pkcs15-tool
# lists the card's two certificates and reads them as the card holds them,
# and verifies both PINs, the simulator's try counters checked after each.
#
# Usage: esteid-opensc.sh BUILD_DIR
# Exit code 0 when every check passed, 1 when one failed, 77 when a tool or
# the test pcscd is missing (the test is skipped).
set -uo pipefail

e2e_checks=(mcrd)
e2e_tools=(pkcs15-tool opensc-tool openssl timeout)
e2e_sim=vemox-esteid-sim
e2e_name=esteid
e2e_env=ESTEID
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
mkdir -p "$work/certs"
export OPENSC_CONF="$root/opensc.conf"

# OpenSC sees only this check's reader and takes the card with mcrd.
write_config() {
  {
    echo 'app default {'
    echo '  card_drivers = mcrd, default;'
    echo '  framework pkcs15 { use_file_caching = no; }'
    opensc_reader_filter
    echo '}'
  } >"$OPENSC_CONF"
}

insert_card() {
  simcmd insert || return 1
  for _ in $(seq 1 40); do
    timeout 20 opensc-tool --reader "$reader" --atr >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "no card in '$reader' within 20 s"
  return 1
}

check_mcrd() {
  start_sim --certs "$work/certs" || return 1
  write_config
  insert_card || return 1

  # The card is OpenSC's EstEID: two certificates under their fixed names.
  timeout 60 pkcs15-tool --reader "$reader" --list-certificates >"$work/certs.txt" 2>&1 || { cat "$work/certs.txt"; return 1; }
  cat "$work/certs.txt"
  grep -q "Isikutuvastus" "$work/certs.txt" || { echo "no authentication certificate listed"; return 1; }
  grep -q "Allkirjastamine" "$work/certs.txt" || { echo "no signature certificate listed"; return 1; }
  local id
  for id in 01:auth 02:sign; do
    timeout 60 pkcs15-tool --reader "$reader" --read-certificate "${id%%:*}" -o "$work/read-${id#*:}.pem" >/dev/null 2>&1 ||
      { echo "certificate ${id%%:*} not read"; return 1; }
    openssl x509 -in "$work/read-${id#*:}.pem" -outform DER -out "$work/read-${id#*:}.der" || return 1
    cmp -s "$work/read-${id#*:}.der" "$work/certs/${id#*:}.der" || { echo "certificate ${id%%:*} differs from the card's"; return 1; }
  done
  echo "certificates listed and read"

  # PIN verification through OpenSC: a wrong PIN1 costs a try, the right
  # one restores the counter; PIN2 verifies under its own reference. (OpenSC
  # 0.23 offers only ECDSA P-384 for EstEID 3.x, so RSA signing cannot be
  # cross-checked through its module.)
  if timeout 60 pkcs15-tool --reader "$reader" --verify-pin --auth-id 01 --pin 0000 >"$work/pin.txt" 2>&1; then
    cat "$work/pin.txt"; echo "a wrong PIN1 was accepted"; return 1
  fi
  simcmd tries 1 && [ "$sim_reply" = "ok 2" ] || { cat "$work/pin.txt"; echo "PIN1 tries after a wrong PIN: $sim_reply"; return 1; }
  local auth
  for auth in 01:1234:1 02:12345:2; do
    IFS=: read -r id pin ref <<<"$auth"
    timeout 60 pkcs15-tool --reader "$reader" --verify-pin --auth-id "$id" --pin "$pin" >"$work/pin.txt" 2>&1 ||
      { cat "$work/pin.txt"; echo "PIN $id not verified"; return 1; }
    simcmd tries "$ref" && [ "$sim_reply" = "ok 3" ] || { echo "PIN $id tries: $sim_reply"; return 1; }
  done
  echo "PINs verified"
}

run_checks "${checks[@]}"
