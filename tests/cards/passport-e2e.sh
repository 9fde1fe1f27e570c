#!/usr/bin/env bash
# The ePassport token through real components: the passport simulator
# (vemox-passport-sim) behind a vpcd reader of the test pcscd, vemox.so as
# pkcs11-tool's module.
#
# Usage: passport-e2e.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: token hostile (default: all).
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing (a missing peer never passes unseen).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# Parts of the specimen's machine readable zone that must never show.
secrets=(ERIKSSON L898902C3 7408122)

# PASSPORT_KEEP=1 keeps the state root. The chip's ATR is named
# "ePassport", discovery tries the passport kind after PKCS#15; the detail
# trace goes to work/trace.txt.
e2e_checks=(token hostile)
e2e_tools=(pkcs11-tool timeout)
e2e_sim=vemox-passport-sim
e2e_name=passport-e2e
e2e_env=PASSPORT
e2e_card_settings="ProfileOrder=PKCS#15,Passport"
e2e_trace=1
config_extra() { printf '[ATR]\n1=%s,ePassport\n' "$atr"; }
# shellcheck source=e2e-common.sh source-path=SCRIPTDIR/../sim
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"

atr=""
slot=""
start_card() {
  start_sim || return 1
  simcmd atr || return 1
  atr="${sim_reply#ok }"
  insert_card || return 1
  wait_listed_token
  slot="$(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); print id; exit }' "$work/mine.txt")"
  grep -q "token label" "$work/mine.txt" && [ -n "$slot" ] || { cat "$work/slots.txt"; echo "no token in '$reader'"; return 1; }
}

no_secrets_in() {
  local file=$1 secret
  for secret in "${secrets[@]}"; do
    if grep -q "$secret" "$file"; then echo "'$secret' shows in $file"; return 1; fi
  done
}

# The token carries the passport's fixed texts, is read-only, shows
# nothing of the chip's files without login, takes no object, and the trace
# holds no part of the machine readable zone.
check_token() {
  start_card || return 1
  grep -q "serial num *: 111112222233333" "$work/mine.txt" || { echo "serial number is not the passport's"; return 1; }
  grep -q "token label *: ePassport" "$work/mine.txt" || { echo "token label is not the passport's"; return 1; }
  p11 --slot "$slot" -O >"$work/public.txt" 2>&1 || { cat "$work/public.txt"; return 1; }
  cat "$work/public.txt"
  if grep -q "^Data object" "$work/public.txt"; then echo "a data object without login"; return 1; fi
  no_secrets_in "$work/public.txt" || return 1
  printf 'x' >"$work/x.bin"
  if p11 --slot "$slot" --write-object "$work/x.bin" --type data --label x >"$work/write.txt" 2>&1; then
    cat "$work/write.txt"; echo "a data object was written"; return 1
  fi
  cat "$work/write.txt"
  [ -s "$work/trace.txt" ] || { echo "no trace was written"; return 1; }
  no_secrets_in "$work/trace.txt" || return 1
}

# The passport leaves at the first file selection of its detection; the
# client neither hangs nor crashes, and nothing of the chip shows.
check_hostile() {
  start_sim || return 1
  simcmd atr || return 1
  atr="${sim_reply#ok }"
  write_config
  simcmd trap A4 disconnect || return 1
  simcmd insert || return 1
  sleep 2
  p11 -L >"$work/gone.txt" 2>&1
  local rc=$?
  echo "listing after the card left: exit $rc"
  cat "$work/gone.txt"
  [ "$rc" -lt 124 ] || return 1
  p11 -O >>"$work/gone.txt" 2>&1
  rc=$?
  [ "$rc" -lt 124 ] || { echo "objects listing hung or crashed: exit $rc"; return 1; }
  no_secrets_in "$work/gone.txt" || return 1
  [ ! -f "$work/trace.txt" ] || no_secrets_in "$work/trace.txt"
}

run_checks "${checks[@]}"
