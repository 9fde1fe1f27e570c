# shellcheck shell=bash
# The common start of the end-to-end scripts that drive a card simulator
# with pkcs11-tool through vemox.so: arguments, needed tools, the state
# root and its cleanup, the vemox configuration and the slot lookup.
# Sourced (it brings sim-host.sh along). The caller sets
#   e2e_checks         the checks run when none is named
#   e2e_tools          the clients the test needs (it fails without one)
#   e2e_sim            the simulator program in the build folder
#   e2e_name           the state root's name (TMPDIR/vemox-NAME-XXXXXX)
#   e2e_env            the prefix of its settings: PREFIX_KEEP=1 keeps the
#                      state root, PREFIX_TRACE=1 writes vemox's trace to
#                      work/trace.txt
# and, if need be, e2e_p11_timeout (seconds per pkcs11-tool run, 60),
# e2e_card_settings (more lines of the [SmartCard] section), e2e_trace=1
# (trace always) and a function config_extra (more sections of the
# configuration); then it calls e2e_prelude "$@".

# shellcheck source=sim-host.sh source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/sim-host.sh"

die() { echo "ERROR: $*" >&2; exit 1; }

# e2e_prelude BUILD_DIR [CHECK...]: sets $build, $checks, $module, $sim,
# $pcsc_dir, $root and $work (made), or ends the script with 1 (a bad
# build folder, a missing client or no test pcscd).
# shellcheck disable=SC2154 # the e2e_ settings are the caller's
e2e_prelude() {
  build="${1:-}"
  shift 2>/dev/null || true
  checks=("$@")
  [ ${#checks[@]} -gt 0 ] || checks=("${e2e_checks[@]}")
  [ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
  build="$(cd "$build" && pwd)"
  local tool file
  # A missing client or peer fails the check: it never passes unseen.
  for tool in "${e2e_tools[@]}"; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
  done
  module="$build/vemox.so"
  sim="$build/$e2e_sim"
  for file in "$module" "$sim"; do [ -f "$file" ] || die "missing $file"; done
  pcsc_dir="${VEMOX_PCSC_DIR:-$build/pcscd}"
  [ -f "$pcsc_dir/readers" ] || die "no test pcscd in $pcsc_dir (the pcscd fixture is not running)"

  root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-$e2e_name-XXXXXX")" || die "mktemp"
  work="$root/work"
  mkdir -p "$work" "$root/Vemox" "$root/home"
  trap e2e_cleanup EXIT
  export VEMOX_ROOT="$root"
  export HOME="$root/home"
  unset vemoxconfig
}

# shellcheck disable=SC2154
e2e_setting() {
  local name="${e2e_env}_$1"
  [ "${!name:-0}" = 1 ]
}

e2e_cleanup() {
  stop_sim
  if e2e_setting KEEP; then echo "state root kept: $root"; else "$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"; fi
}

# vemox sees only this check's reader.
write_config() {
  {
    printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n'
    [ -z "${e2e_card_settings:-}" ] || printf '%s\n' "$e2e_card_settings"
    printf '[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=%s\nDetect=1\n' "$reader"
    if declare -F config_extra >/dev/null; then config_extra; fi
    if [ "${e2e_trace:-0}" = 1 ] || e2e_setting TRACE; then printf '[Trace]\nPath=%s\n' "$work/trace.txt"; fi
  } >"$root/Vemox/vemox.cfg"
}

# The started simulator's card goes in, with the configuration for its
# reader.
insert_card() {
  write_config
  simcmd insert
}

p11() { timeout "${e2e_p11_timeout:-60}" pkcs11-tool --module "$module" "$@"; }

# The slots of this check's reader that hold a token: "ID<TAB>LABEL" lines.
token_slots() {
  p11 -L 2>/dev/null | awk -v want="$reader" '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id); line = $0; sub(/^[^:]*: */, "", line); mine = index(line, want) == 1 }
    mine && /token label/ { sub(/^ *token label *: */, ""); print id "\t" $0 }'
}

# Waits (20 s at the most) for COUNT slots of the reader with a token; their
# token_slots lines go to $token_list and are shown.
token_list=""
wait_token_slots() {
  local count=$1
  for _ in $(seq 1 40); do
    token_list="$(token_slots)"
    [ "$(printf '%s\n' "$token_list" | grep -c .)" -ge "$count" ] && break
    sleep 0.5
  done
  echo "$token_list"
}
# The first slot of $token_list whose token label holds TEXT.
slot_labelled() {
  printf '%s\n' "$token_list" | awk -F'\t' -v text="$1" 'index($2, text) { print $1; exit }'
}

# The lines of pkcs11-tool's slot list FILE that belong to the reader.
reader_part() {
  awk -v want="$reader" '/^Slot/ { mine = index($0, want) > 0 } mine' "$1"
}
# Waits (20 s at the most) for a token in the reader: the slot list goes to
# work/slots.txt, the reader's part of it to work/mine.txt (shown).
wait_listed_token() {
  for _ in $(seq 1 40); do
    p11 -L >"$work/slots.txt" 2>&1
    reader_part "$work/slots.txt" >"$work/mine.txt"
    grep -q "token label" "$work/mine.txt" && break
    sleep 0.5
  done
  cat "$work/mine.txt"
}

count_of() { grep -c "^$1" "$2"; }
