# shellcheck shell=bash
# The service host of the end-to-end scripts: "vemox -service system" of
# the build folder in the background, in the state root the script set up.
# Sourced; the caller sets $build, $root and $work.

host_pid=""
# Until the host's status file names it (10 s at the most); its output goes
# to work/host.out.
start_host() {
  "$build/vemox" -service system >"$work/host.out" 2>&1 &
  host_pid=$!
  local status="$root/users/$(id -un)/vemox/vemox_system.bin" up=0
  for _ in $(seq 1 100); do
    [ "$(cat "$status" 2>/dev/null)" = "$host_pid" ] && { up=1; break; }
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$up" = 1 ] || { cat "$work/host.out"; echo "the host did not start"; host_pid=""; return 1; }
}
# The host stops when asked, within 5 s.
stop_host() {
  [ -n "$host_pid" ] || return 0
  local start=$SECONDS
  "$build/vemox" -service stop system
  wait "$host_pid" 2>/dev/null
  host_pid=""
  [ $((SECONDS - start)) -le 5 ] || { echo "the host took $((SECONDS - start)) s to stop"; return 1; }
}
