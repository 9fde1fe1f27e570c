# Shell functions for the end-to-end tests that drive a card program of the
# simulators (SimHost's line protocol). Sourced; the caller sets $sim (the
# program) and $work (its folder, for sim.err).

sim_pid=""
reader=""
port=""
# Starts the simulator (claiming a free reader unless --port is given) and
# takes its "ready PORT<TAB>NAME" line.
start_sim() {
  stop_sim
  coproc SIM { exec "$sim" "$@" 2>>"$work/sim.err"; }
  sim_pid=$SIM_PID
  local line
  read -r -t 90 -u "${SIM[0]}" line || { echo "the simulator did not start"; return 1; }
  [[ "$line" == ready* ]] || { echo "simulator: $line"; return 1; }
  port="$(printf '%s' "$line" | cut -f1 | cut -d' ' -f2)"
  # A restarted simulator may claim another free reader than before; with
  # --port it names none ("?") and the caller's name stands.
  local name
  name="$(printf '%s' "$line" | cut -f2)"
  [ "$name" = "?" ] || reader="$name"
  echo "simulator on port $port, reader '$reader'"
  # The reader's previous user may have taken its card out just now; on a
  # busy machine pcscd can take longer than a second to see it gone, and a
  # card put in sooner answers with the previous card's ATR.
  # A failed ATR read does not show the card gone (the reader may be busy
  # or the card between states): wait until pcscd lists the reader empty.
  sleep 1
  if command -v opensc-tool >/dev/null; then
    for _ in $(seq 1 40); do
      reader_empty && break
      sleep 0.5
    done
  fi
}
# The opensc.conf line (inside "app default") that hides the test pcscd's
# readers other than $reader: OpenSC's tools and module then see no other
# check's card. The list belongs to the app block itself (inside
# "reader_driver pcsc" OpenSC ignores it), and it matters beyond other
# cards: OpenSC's module gives at most four readers slots, so a reader
# after the fourth is not seen at all while the others are listed.
opensc_reader_filter() {
  awk -F'\t' -v mine="$reader" '$2 != mine { printf "%s\"%s\"", sep, $2; sep = ", " }
                                END { if (sep != "") print ";" }' "$pcsc_dir/readers" |
    sed 's/^/  ignored_readers = /'
}
# True when pcscd lists $reader without a card. OpenSC's own defaults: the
# test's configuration may still hide every reader but the one it had
# before the simulator restarted.
reader_empty() {
  OPENSC_CONF=/dev/null timeout 10 opensc-tool --list-readers 2>/dev/null |
    awk -v r="$reader" '{ n = length(r) } length($0) > n && substr($0, length($0) - n + 1) == r && $2 == "No" { found = 1 }
                        END { exit !found }'
}
stop_sim() {
  [ -n "$sim_pid" ] || return 0
  { echo quit >&"${SIM[1]}"; } 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
}
# One command to the simulator; its answer goes to $sim_reply.
sim_reply=""
simcmd() {
  echo "$*" >&"${SIM[1]}" || return 1
  read -r -t 30 -u "${SIM[0]}" sim_reply || { echo "simulator gave no answer to '$*'"; return 1; }
  [[ "$sim_reply" == ok* ]] || { echo "simulator: $sim_reply"; return 1; }
}

# Runs the named checks (shell functions check_NAME), each with its output
# in $work/NAME.log shown when it fails, and the simulator stopped after
# it; the status is 0 when every check passed.
run_checks() {
  local check passed=0 failed=0 start
  for check in "$@"; do
    if ! declare -F "check_$check" >/dev/null; then
      echo "unknown check '$check'"
      return 1
    fi
    echo "-- $check"
    reader=""
    : >"$work/sim.err"
    start=$SECONDS
    if "check_$check" >"$work/$check.log" 2>&1; then
      echo "ok $check ($((SECONDS - start)) s)"
      passed=$((passed + 1))
    else
      cat "$work/$check.log"
      [ -s "$work/sim.err" ] && { echo "simulator errors:"; cat "$work/sim.err"; }
      echo "FAIL $check"
      failed=$((failed + 1))
    fi
    stop_sim
  done
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# The card leaves in the middle of instruction INS of the client command
# that follows: it fails cleanly (no crash, no hang), and the link is down
# afterwards.
#   leave_during INS COMMAND...
leave_during() {
  local ins=$1 rc
  shift
  simcmd trap "$ins" disconnect || return 1
  "$@" >"$work/gone.txt" 2>&1
  rc=$?
  echo "disconnect: exit $rc"
  [ "$rc" -ne 0 ] && [ "$rc" -lt 124 ] || { cat "$work/gone.txt"; return 1; }
  for _ in $(seq 1 20); do
    simcmd connected || return 1
    [ "$sim_reply" = "ok no" ] && return 0
    sleep 0.1
  done
  echo "the card did not leave"
  return 1
}
