#!/usr/bin/env bash
# OpenSC's gemsafeV1 driver on the GemSAFE simulator (vemox-gemsafe-sim)
# behind a vpcd reader of the test pcscd: pkcs15-tool lists the card's
# certificate and reads it as the card holds it, and verifies the PIN, the
# simulator's try counter checked after a wrong and a right one.
#
# Usage: gemsafe-opensc.sh BUILD_DIR
# Exit code 0 when every check passed, 1 when one failed, 77 when a tool or
# the test pcscd is missing (the test is skipped).
set -uo pipefail

e2e_checks=(gemsafe)
e2e_tools=(pkcs15-tool opensc-tool openssl timeout)
e2e_sim=vemox-gemsafe-sim
e2e_name=gemsafe
e2e_env=GEMSAFE
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
mkdir -p "$work/certs"
export OPENSC_CONF="$root/opensc.conf"

# OpenSC sees only this check's reader and takes the card with gemsafeV1.
write_config() {
  {
    echo 'app default {'
    [ "${GEMSAFE_DEBUG:-0}" = 1 ] && printf '  debug = 9;\n  debug_file = %s;\n' "$work/opensc.log"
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

check_gemsafe() {
  start_sim --cert "$work/certs/cert.der" || return 1
  write_config
  insert_card || return 1

  timeout 60 pkcs15-tool --reader "$reader" --list-certificates >"$work/certs.txt" 2>&1 || { cat "$work/certs.txt"; return 1; }
  cat "$work/certs.txt"
  grep -q "DS certificate #1" "$work/certs.txt" || { echo "no certificate listed"; return 1; }
  timeout 60 pkcs15-tool --reader "$reader" --read-certificate 45 -o "$work/read.pem" >/dev/null 2>&1 ||
    { echo "certificate 45 not read"; return 1; }
  openssl x509 -in "$work/read.pem" -outform DER -out "$work/read.der" || return 1
  cmp -s "$work/read.der" "$work/certs/cert.der" || { echo "the certificate differs from the card's"; return 1; }
  echo "certificate listed and read"

  if timeout 60 pkcs15-tool --reader "$reader" --verify-pin --auth-id 01 --pin 000000 >"$work/pin.txt" 2>&1; then
    cat "$work/pin.txt"; echo "a wrong PIN was accepted"; return 1
  fi
  simcmd tries && [ "$sim_reply" = "ok 2" ] || { cat "$work/pin.txt"; echo "tries after a wrong PIN: $sim_reply"; return 1; }
  timeout 60 pkcs15-tool --reader "$reader" --verify-pin --auth-id 01 --pin 123456 >"$work/pin.txt" 2>&1 ||
    { cat "$work/pin.txt"; echo "the PIN was not verified"; return 1; }
  simcmd tries && [ "$sim_reply" = "ok 3" ] || { echo "tries after the right PIN: $sim_reply"; return 1; }
  echo "PIN verified"
}

run_checks "${checks[@]}"
status=$?
[ "${GEMSAFE_DEBUG:-0}" = 1 ] && [ -f "$work/opensc.log" ] && cp "$work/opensc.log" "${TMPDIR:-/tmp}/gemsafe-opensc.log"
exit $status
