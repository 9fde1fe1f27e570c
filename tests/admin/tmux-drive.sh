# shellcheck shell=bash
# Drives "vemox -command" in tmux as an administrator types at it: each run
# in a window of its own, keys sent one by one, the screen waited for.
# Sourced; the caller sets $socket (the tmux server's socket), $vemox,
# $work (where the exit codes go) and exports VEMOX_ROOT and HOME.

tm() { tmux -S "$socket" "$@"; }
# start NAME ARGS...: vemox with the arguments in a window of its own; the
# exit code goes to work/NAME.rc and the window stays for its screen.
start() {
  local name=$1
  shift
  rm -f "$work/$name.rc"
  local command
  command="$(printf '%q ' env VEMOX_ROOT="$VEMOX_ROOT" HOME="$HOME" SOFTHSM2_CONF="${SOFTHSM2_CONF:-}" "$vemox" "$@")"
  tm new-session -d -s "$name" -x 120 -y 50 "$command; echo \$? >$work/$name.rc; sleep 600" ||
    { echo "tmux could not start '$name'"; return 1; }
  tm set-option -t "$name" history-limit 5000 >/dev/null
}
screen() { tm capture-pane -p -J -S - -t "$1"; }
# wait_for NAME TEXT: until the screen shows the text (30 s at the most).
wait_for() {
  for _ in $(seq 1 300); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  echo "'$2' did not appear in '$1'; the screen:"
  screen "$1" | grep -v '^$' | tail -25
  return 1
}
# type NAME TEXT: the characters as keys, no Enter.
type_in() { tm send-keys -t "$1" -l -- "$2"; }
key() { tm send-keys -t "$1" "$2"; }
# line NAME TEXT: the text and Enter once the prompt is there.
line() {
  type_in "$1" "$2"
  key "$1" Enter
}
# ended NAME CODE: the tool ended (30 s at the most) with the exit code.
ended() {
  for _ in $(seq 1 300); do
    [ -s "$work/$1.rc" ] && break
    sleep 0.1
  done
  [ -s "$work/$1.rc" ] || { echo "'$1' did not end; the screen:"; screen "$1" | grep -v '^$' | tail -25; return 1; }
  local rc
  rc="$(cat "$work/$1.rc")"
  [ "$rc" = "$2" ] || { echo "'$1' ended with $rc, not $2; the screen:"; screen "$1" | grep -v '^$' | tail -25; return 1; }
}
shows() { screen "$1" | grep -qF -- "$2" || { echo "'$1' does not show '$2'"; screen "$1" | grep -v '^$' | tail -25; return 1; }; }
hides() { ! screen "$1" | grep -qF -- "$2" || { echo "'$1' shows '$2'"; return 1; }; }
# The trace of the root names none of the secrets.
trace_clean() {
  [ -s "$work/trace.txt" ] || { echo "no trace written"; return 1; }
  local secret
  for secret in "$@"; do
    ! grep -qF -- "$secret" "$work/trace.txt" || { echo "the trace holds '$secret'"; return 1; }
  done
}

