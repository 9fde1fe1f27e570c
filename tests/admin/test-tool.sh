#!/usr/bin/env bash
# The self-test tool "vemox -test tool" driven in tmux: the PKCS#11
# families on the temporary soft token and on the simulated PIV card
# (vemox-piv-sim behind a vpcd reader of the test pcscd), the menu's
# answers, a cancel with Q, and the same families on SoftHSM2 behind the
# external-library mode. Each run's "_summary.txt" is compared case by case
# with the expected table beside this script (the console grid with the
# summary's statuses); afterwards pkcs11-tool finds no key the families
# made and no "TestSofty" token, and no trace or case file holds a PIN.
#
# Usage: test-tool.sh BUILD_DIR [CHECK...]
#   CHECK one or more of: soft piv menu cancel softhsm (default: these),
#   csp (the CryptoAPI families on the soft token, through our provider
#   registered as a Windows application reaches it), csppiv ("all csp" on
#   the card through it), cspmd (the minidriver families on the card, with
#   and without the system's provider), cspidprime (the minidriver families
#   on the simulated IDPrime MD card, our provider registered under the
#   system provider's name).
# Exit code 0 when every check passed, 1 when one failed or a client or
# the test pcscd is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
expected="$here/test-tool"
e2e_checks=(soft piv menu cancel softhsm)
e2e_tools=(pkcs11-tool tmux timeout softhsm2-util)
e2e_sim=vemox-piv-sim
e2e_name=test-tool
e2e_env=TEST_TOOL
# shellcheck source=../sim/e2e-common.sh
. "$here/../sim/e2e-common.sh"
e2e_prelude "$@"
vemox="$build/vemox"
[ -x "$vemox" ] || die "missing $vemox"
softhsm_lib=/usr/lib/softhsm/libsofthsm2.so
socket="$root/tmux.sock"
stop_tmux() { tmux -S "$socket" kill-server 2>/dev/null; }
trap 'stop_tmux; e2e_cleanup' EXIT
# shellcheck source=tmux-drive.sh
. "$here/tmux-drive.sh"

soft_pin='[58!eEfFgG%9302]'
card_pin=123456
# The test folder of the tool: one per check.
folder=""
use_folder() { folder="$root/t-$1"; }

# What the card in the reader needs in the configuration.
card_settings=""
# The configuration: soft tokens on, the card's reader alone, the trace in
# work/trace.txt, and what the check adds.
configure() {
  {
    printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n'
    printf '[SmartCard]\nComponentEnable=%s\n' "$([ -n "$reader" ] && echo 1 || echo 0)"
    if [ -n "$reader" ]; then
      printf '[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "$reader"
    fi
    printf '[Trace]\nPath=%s\n' "$work/trace.txt"
    [ -z "$card_settings" ] || printf '%b' "$card_settings"
    [ -z "${1:-}" ] || printf '%b' "$1"
  } >"$root/Vemox/vemox.cfg"
}

start_card() {
  start_sim "$@" || return 1
  configure || return 1
  simcmd insert || return 1
  wait_listed_token >/dev/null
  grep -q "token label" "$work/mine.txt" || { cat "$work/slots.txt"; echo "no token in '$reader'"; return 1; }
}

# The summary as "STATUS,FAMILY,LABEL1,LABEL2" lines (the id left out).
summary() { cut -d, -f1,3- "$folder/vemox/test/_summary.txt"; }
# same_as NAME: the summary is the expected table NAME.
same_as() {
  local want="$expected/$1.txt"
  summary >"$work/$1.got"
  diff -u "$want" "$work/$1.got" >"$work/$1.diff" && return 0
  echo "the summary differs from $1.txt:"
  head -60 "$work/$1.diff"
  return 1
}
# grid NAME: the run pass's status characters as the console shows them,
# each group of cases of one label 1 in order, equal to the summary's.
grid_matches() {
  local screen_statuses summary_statuses
  screen_statuses="$(screen "$1" | sed -n '/^ *[-?_0-9X]\{1,\}\( [-?_0-9X]\{1,\}\)*$/p' | tr -d ' \n' | tr -d '?')"
  summary_statuses="$(summary | cut -d, -f1 | sed 's/^SUCCESS$/0/; s/^FAILED$/1/; s/^UNSUPPORTED$/-/; s/^SKIPPED$/_/; s/^CANCEL$/X/; s/^BAD CONFIG$/2/' | tr -d '\n')"
  [ "$screen_statuses" = "$summary_statuses" ] ||
    { echo "the grid shows '$screen_statuses', the summary '$summary_statuses'"; return 1; }
}
keys_before=0
# Nothing the families made stays: no new key, no "TestSofty" token, no
# temporary configuration; and no PIN in the trace or a case file.
left_clean() {
  local slot="${1:-}"
  p11 -L >"$work/after.txt" 2>&1
  ! grep -q "TestSofty" "$work/after.txt" || { echo "the TestSofty token is still there"; return 1; }
  # The card keeps the keys it had.
  if [ -n "$slot" ]; then
    card_objects || { cat "$work/objects.txt"; return 1; }
    [ "$(grep -c "Key Object" "$work/objects.txt")" = "$keys_before" ] ||
      { echo "the card had $keys_before keys, now:"; grep "Key Object" "$work/objects.txt"; return 1; }
  fi
  ! find "$folder" -name '~*.cfg' | grep -q . || { echo "the temporary configuration was left"; return 1; }
  local secret
  for secret in "$soft_pin" "$card_pin" "${@:2}"; do
    # As a word of its own: a digit PIN also turns up inside the hex of
    # traced card commands now and then.
    ! grep -rqwF -- "$secret" "$work/trace.txt" "$folder" ||
      { echo "a trace holds '$secret':"; grep -rnwF -- "$secret" "$work/trace.txt" "$folder" | head -5; return 1; }
  done
}

# The card with a free key slot for the families' keys: its PKCS#11 slot
# in card_slot, the keys it holds in keys_before.
card_slot=""
start_counted_card() {
  start_card --free 9e && count_card_keys
}
count_card_keys() {
  card_slot="$(awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); print id; exit }' "$work/mine.txt")"
  [ -n "$card_slot" ] && card_objects || return 1
  keys_before="$(grep -c "Key Object" "$work/objects.txt")"
}
# The objects of every slot of the card's reader (a second PIN has a slot
# of its own, with its keys) in $work/objects.txt; both PINs are card_pin.
card_objects() {
  local id slots
  slots="$(token_slots | cut -f1)"
  [ -n "$slots" ] || slots="$card_slot"
  : >"$work/objects.txt"
  for id in $slots; do
    p11 --slot "$id" --login --pin "$card_pin" -O >>"$work/objects.txt" 2>&1 || return 1
  done
}

# The soft families on TestSofty: the derive cases pass, the signing and
# encryption cases are skipped for want of RSA keys (OAEP with SHA-512 on
# 1024 bits is unsupported); with "-noprepare" they all fail.
check_soft() {
  use_folder soft
  reader=""
  configure || return 1
  start soft -test tool -test 0x2A0000 -root "$folder"
  wait_for soft "Result 100% success" || return 1
  ended soft 0 && grid_matches soft && same_as soft && left_clean || return 1
  shows soft " Status: 105 success 0 failed 1 unsupported" || return 1
  # One case, one folder with its own trace file.
  local case_file="$folder/vemox/test/00000011 PKCS11 Derive Create/ECDH1_DERIVE (1.2.840.10045.3.1.7 - 256 bits)/SHA256_KDF AES (256 bits)/vemox.txt"
  grep -q "TestTool - Test 0011 'PKCS11 Derive Create' .* SUCCESS (0)" "$case_file" ||
    { echo "no trace of the case in '$case_file'"; return 1; }
  # Without the preparation there is no soft token: every case fails.
  use_folder noprepare
  start bare -test tool -test "pkcs11 encrypt soft" -noprepare -root "$folder"
  wait_for bare " Result 0% success" && ended bare 1 || return 1
  [ "$(summary | grep -c "^FAILED,PKCS11 Encrypt,")" = 18 ] || { summary; return 1; }
  left_clean
}

# "all pkcs11" on the card: the one slot is listed and taken, the PIN
# asked (a wrong one ends the run), then the card families beside the soft
# ones. The card generates keys only under its management key, so its
# derive cases fail where it offers the curve (P-521 it does not). Then
# Ctrl-C at the PIN prompt, and the card taken out during a run.
check_piv() {
  use_folder piv
  # A free key slot takes the derive family's token keys.
  start_counted_card || return 1
  local slot="$card_slot"
  start wrong -test tool -test "all pkcs11" -root "$folder"
  wait_for wrong "Enter PIN:" && line wrong 999999 || return 1
  wait_for wrong " Status: 0 success 0 failed 0 unsupported" && ended wrong 1 || return 1
  shows wrong "    [0] '$reader" || return 1
  start card -test tool -test "all pkcs11" -root "$folder"
  wait_for card "Enter PIN:" && line card "$card_pin" || return 1
  wait_for card " Result " || return 1
  ended card 1 && grid_matches card && same_as piv && left_clean "$slot" 999999 || return 1
  # Ctrl-C at the PIN prompt ends the run before any case.
  use_folder piv-abort
  start abort -test tool -test "pkcs11 sign" -root "$folder"
  wait_for abort "Enter PIN:" && key abort C-c || return 1
  wait_for abort " Status: 0 success 0 failed 0 unsupported" && ended abort 1 || return 1
  [ ! -s "$folder/vemox/test/_summary.txt" ] || { echo "cases ran after the abort"; return 1; }
  # The card taken out during a run: the rest fails, every case is still
  # in the summary, and the tool ends.
  use_folder piv-removed
  start removed -test tool -test "all pkcs11" -pin1 "$card_pin" -slot "$reader" -root "$folder"
  for _ in $(seq 1 300); do [ -s "$folder/vemox/test/_summary.txt" ] && break; sleep 0.05; done
  simcmd remove || return 1
  wait_for removed " Result " && ended removed 1 || return 1
  [ "$(summary | wc -l)" = "$(wc -l <"$expected/piv.txt")" ] ||
    { echo "$(summary | wc -l) cases in the summary"; return 1; }
  summary | grep -q "^FAILED,PKCS11 \(Sign\|Digest\|Encrypt\)" ||
    { echo "no case failed without the card"; summary | cut -d, -f1 | sort | uniq -c; return 1; }
}

# The menu: 27 and a letter are asked again, 0 ends; a choice runs and
# comes back to the menu.
check_menu() {
  use_folder menu
  reader=""
  configure || return 1
  start menu -test tool -root "$folder"
  wait_for menu "   [26] csp application md   - Application with CSP (using MD)" && wait_for menu "Select:" || return 1
  line menu 27
  for _ in $(seq 1 50); do [ "$(screen menu | grep -c "Select:")" -ge 2 ] && break; sleep 0.1; done
  line menu a
  for _ in $(seq 1 50); do [ "$(screen menu | grep -c "Select:")" -ge 3 ] && break; sleep 0.1; done
  [ "$(screen menu | grep -c "Select:")" -ge 3 ] || { echo "27 and a letter were not asked again"; screen menu | tail; return 1; }
  hides menu " Status:" || return 1
  # 11: "pkcs11 encrypt soft", all skipped, then the menu again.
  line menu 11
  wait_for menu " Status: 0 success 0 failed 1 unsupported" || return 1
  for _ in $(seq 1 50); do [ "$(screen menu | grep -c "Available tests:")" -ge 2 ] && break; sleep 0.1; done
  line menu 0
  ended menu 0 || return 1
  [ "$(summary | grep -c "^SKIPPED,PKCS11 Encrypt,")" = 17 ] || { summary; return 1; }
  left_clean
}

# Q during the run: every case after it is 'X', counted as failed, and the
# summary is complete; the soft token and configuration are gone.
check_cancel() {
  use_folder cancel
  reader=""
  configure || return 1
  start cancel -test tool -test "pkcs11 derive soft" -root "$folder"
  for _ in $(seq 1 300); do screen cancel | grep -q "^   [0?]*0" && break; sleep 0.1; done
  type_in cancel Q
  wait_for cancel " Result " && ended cancel 1 || return 1
  local success cancelled
  success="$(summary | grep -c "^SUCCESS,")"
  cancelled="$(summary | grep -c "^CANCEL,")"
  [ "$((success + cancelled))" = 105 ] && [ "$cancelled" -gt 0 ] ||
    { echo "$success passed and $cancelled cancelled of 105"; return 1; }
  summary | awk -F, '$1 == "CANCEL" { c = 1 } c && $1 != "CANCEL" { bad = 1 } END { exit bad }' ||
    { echo "a case ran after the cancel"; return 1; }
  shows cancel " Status: $success success $cancelled failed 0 unsupported" && grid_matches cancel && left_clean
}

# The same card families on SoftHSM2 through the external-library mode,
# with three RSA keys of its own: its summary agrees with the card's on
# the signatures both make; it derives only without a KDF, and OAEP only
# with SHA-1, so those cases fail there.
check_softhsm() {
  use_folder softhsm
  reader=""
  mkdir -p "$root/softhsm/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$root/softhsm/tokens" >"$root/softhsm/softhsm2.conf"
  export SOFTHSM2_CONF="$root/softhsm/softhsm2.conf"
  softhsm2-util --init-token --free --label Hsm --pin "$card_pin" --so-pin 87654321 >/dev/null || return 1
  local hsm=(pkcs11-tool --module "$softhsm_lib" --token-label Hsm --login --pin "$card_pin")
  local bits
  for bits in 1024 2048 3072; do
    "${hsm[@]}" --keypairgen --key-type "rsa:$bits" --id "$(printf '%04x' "$bits")" --label "rsa$bits" >/dev/null 2>&1 ||
      { echo "SoftHSM2 made no $bits-bit key"; return 1; }
  done
  configure "[Service PKCS11]\nLibrary=$softhsm_lib\n" || return 1
  local description
  description="$(pkcs11-tool --module "$softhsm_lib" -L 2>/dev/null | sed -n 's/^Slot [0-9]* (0x[0-9a-f]*): *//p' | head -1)"
  [ -n "$description" ] || { echo "no SoftHSM2 slot"; return 1; }
  # The card families only (the soft token is the library's own); the PIN
  # comes through standard input.
  start hsm -test tool -test 0x150000 -slot "$description" -pin1 - -root "$folder"
  wait_for hsm "pin1:" && line hsm "$card_pin" || return 1
  wait_for hsm " Result " || return 1
  ended hsm 1 && grid_matches hsm && same_as softhsm || return 1
  # Where both sign with a 2048-bit key, SoftHSM2 agrees with the card.
  local case
  while IFS= read -r case; do
    grep -qxF "$case" "$work/softhsm.got" || { echo "SoftHSM2 does not agree: $case"; return 1; }
  done < <(grep '^SUCCESS,PKCS11 [SD][a-z]* [a-z]* [A-Z][a-z]*,PIN1 - .* (2048 bits),' "$expected/piv.txt")
  [ "$(grep -c '(2048 bits)' "$expected/piv.txt" | head -1)" -gt 0 ] || return 1
  "${hsm[@]}" -O >"$work/hsm-objects.txt" 2>&1
  [ "$(grep -c "Private Key Object" "$work/hsm-objects.txt")" = 3 ] && ! grep -q "EC" "$work/hsm-objects.txt" ||
    { echo "SoftHSM2 keeps other keys than its three:"; cat "$work/hsm-objects.txt"; return 1; }
  unset SOFTHSM2_CONF
}

# register NAME: vemox.so as the CryptoAPI provider of that name.
register() {
  printf '[HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\%s]\nImage Path=%s\nType=dword:00000001\n' \
    "$1" "$module" >"$work/provider.reg"
  "$vemox" -registry import "$work/provider.reg" >/dev/null 2>&1 || { echo "'$1' could not be registered"; return 1; }
}
# Every key a case let go of went with its object (a session key unwrapped
# in another session than the context's among them).
keys_went() {
  ! grep -rqF "CSP - Failed to destroy key" "$folder" ||
    { echo "a key outlived its handle:"; grep -rlF "CSP - Failed to destroy key" "$folder" | head -3; return 1; }
}
# wait_long NAME TEXT SECONDS
wait_long() {
  local _
  for _ in $(seq 1 "$3"); do screen "$1" | grep -qF -- "$2" && return 0; sleep 1; done
  echo "'$1' does not show '$2'"; screen "$1" | grep -v '^$' | tail -25; return 1
}

# The five CryptoAPI families on TestSofty through the provider under its
# default name: every key kind generated and imported under every cipher,
# every cipher and key transport, ECDH agreeing with libcrypto, and the
# application sequences on the test credentials. Hashes longer than a
# signature key or shorter than a derived key are skipped; the VPN cases
# wrap their session keys in the stand-in's own software provider for the
# container's public key. Signature keys of the soft token ask their PIN again for each signature, which the
# simulated answer of their certificate gives.
check_csp() {
  use_folder csp-unregistered
  reader=""
  configure '[CSP]\nAlgorithmInfo=MD5,off\nDisableRandom=0\n' || return 1
  # Not registered: every case is unsupported, and no container is made.
  start unregistered -test tool -test "csp generate soft" -csp "Vemox CSP" -root "$folder"
  wait_long unregistered " Result " 60 && ended unregistered 0 || return 1
  [ "$(summary | grep -c "^UNSUPPORTED,CSP Generate Key,")" = 40 ] || { summary | head; return 1; }
  register "Vemox CSP" || return 1
  use_folder csp
  start csp -test tool -test 0x7C0 -csp "Vemox CSP" -root "$folder"
  wait_long csp " Result " 900 || return 1
  ended csp 0 && grid_matches csp && same_as csp-soft && left_clean && keys_went || return 1
  # Every import and derivation case ran and agreed with libcrypto.
  grep -q "Derived value not equal" "$folder"/vemox/test/*/*/*/vemox.txt && { echo "a derivation differs"; return 1; }
  # The timed application command: one line per repetition, appended.
  local timing="$work/app-timing.txt"
  echo "earlier line" >"$timing"
  "$vemox" -test app -name VPN -count 2 -trace "$timing" -csp "Vemox CSP" -container 'APP_NONE' >/dev/null 2>&1
  [ "$(grep -c '^[0-9]*\.[0-9][0-9][0-9]: VPN - Vemox CSP (\(SUCCESS\|FAILED\))$' "$timing")" = 2 ] &&
    [ "$(head -1 "$timing")" = "earlier line" ] || { cat "$timing"; return 1; }
  # Without "-name" nothing runs and nothing is written.
  "$vemox" -test app -count 2 -trace "$timing" -csp "Vemox CSP" -container 'APP_NONE' >/dev/null 2>&1
  [ "$(wc -l <"$timing")" = 3 ] || { cat "$timing"; return 1; }
}

# "all csp" on the simulated PIV card through our provider: the card
# families on the card's containers beside the soft ones (which all pass),
# the minidriver families '-' for want of the system's smart-card provider.
# The card generates and writes keys only under its management key, which
# no CryptoAPI call gives: key generation and import fail, and so do the
# encryption and derivation cases on keys made so and the signature-key
# applications; the exchange-key applications pass, the VPN ones wrapping
# their session keys in the stand-in's software provider.
# The card keeps the keys it had, and "-cp test crt" traces its
# certificates in the provider's user store.
check_csppiv() {
  use_folder csppiv
  start_counted_card || return 1
  local slot="$card_slot"
  configure '[CSP]\nAlgorithmInfo=MD5,off\nDisableRandom=0\n' || return 1
  register "Vemox CSP" || return 1
  start csppiv -test tool -test "all csp" -csp "Vemox CSP" -pin1 "$card_pin" -slot "$reader" -root "$folder"
  wait_long csppiv " Result " 1500 || return 1
  ended csppiv 1 && grid_matches csppiv && same_as csp-piv && left_clean "$slot" && keys_went || return 1
  grep -q "Derived value not equal" "$folder"/vemox/test/*/*/*/vemox.txt && { echo "a derivation differs"; return 1; }
  : >"$work/trace.txt"
  "$vemox" -cp test crt -csp "Vemox CSP" >/dev/null 2>&1 || { echo "crt failed"; return 1; }
  grep -q "CredentialProvider - [1-9][0-9]* certificates of 'Vemox CSP'" "$work/trace.txt" &&
    grep -q "CSP - Certificate 'Vemox CSP' '.*$reader" "$work/trace.txt" ||
    { echo "crt traced no certificate:"; grep "CredentialProvider\|CSP - Certificate" "$work/trace.txt" | head; return 1; }
}

# The minidriver families on the simulated PIV card: without the system's
# smart-card provider every case is unsupported and the card is untouched;
# with "StoreContainerName" off they are bad configurations once it is
# registered (our provider under its name), before any card operation.
check_cspmd() {
  use_folder cspmd
  start_counted_card || return 1
  local slot="$card_slot"
  configure '[CSP]\nAlgorithmInfo=MD5,off\n' || return 1
  start md -test tool -test "csp generate md" -pin1 "$card_pin" -slot "$reader" -root "$folder"
  wait_long md " Result " 120 && ended md 0 || return 1
  [ "$(summary | grep -c "^UNSUPPORTED,CSP Generate Key,")" = 40 ] || { summary | head; return 1; }
  register "Microsoft Base Smart Card Crypto Provider" || return 1
  use_folder cspmd-config
  configure '[CSP]\nAlgorithmInfo=MD5,off\nStoreContainerName=0\n' || return 1
  start config -test tool -test "csp generate md" -pin1 "$card_pin" -slot "$reader" -root "$folder"
  wait_long config " Result " 120 || return 1
  [ "$(summary | grep -c "^BAD CONFIG,CSP Generate Key,")" = 40 ] || { summary | head; return 1; }
  left_clean "$slot"
}

# The IDPrime MD card with its minidriver file system and an issued key
# with its certificate in container 0; its secure messaging takes the
# simulator's test master key.
start_idprime_card() {
  sim="$build/vemox-idprime-sim"
  [ -x "$sim" ] || { echo "missing $sim"; return 1; }
  card_settings='[SmartCard Keys]\n1=clear,404142434445464748494A4B4C4D4E4F 3BFF9600008131804380318065B084565110120FFE8290009C\n'
  start_card --provision "$work/issued.der" && count_card_keys
}

# The minidriver families on the simulated IDPrime MD card, our provider
# registered under the system smart-card provider's name, its settings
# the defaults: the card makes and imports RSA keys under the user PIN,
# the signature keys under its second PIN, and they sign, decrypt and
# unwrap there. The defaults leave DES and the EC algorithms off (those
# cases are '-', as OAEP is for the minidriver's provider) and random
# generation too ("DisableRandom"), at which the logon sequence fails.
# The issued container is the one the families open the card with first;
# the card keeps only the keys it had.
check_cspidprime() {
  use_folder cspidprime
  start_idprime_card || return 1
  local slot="$card_slot"
  # The section alone switches the provider on.
  configure '[CSP]\n' || return 1
  register "Microsoft Base Smart Card Crypto Provider" || return 1
  # As setup leaves it: the provider's own name (PP_NAME, which the logon
  # sequence opens again) registered too.
  register "Vemox CSP" || return 1
  start idprime -test tool -test 0xF800 -pin1 "$card_pin" -slot "$reader" -root "$folder"
  wait_long idprime " Result " 1500 || return 1
  grid_matches idprime && same_as csp-md-idprime && left_clean "$slot" && keys_went || return 1
  grep -q "Derived value not equal" "$folder"/vemox/test/*/*/*/vemox.txt && { echo "a derivation differs"; return 1; }
  return 0
}

echo "== self-test tool: vemox $module, pcscd $pcsc_dir"
run_checks "${checks[@]}"
