#!/usr/bin/env bash
# Starts and stops the one pcscd that the PC/SC tests share.
#
#   pcscd-fixture.sh start DIR [ENTRIES]   private reader.conf, then pcscd
#   pcscd-fixture.sh stop DIR              stops the pcscd started into DIR
#
# Each reader.conf entry points at its own copy of the vpcd driver (entries
# sharing one driver file would share its state) and gives two virtual
# readers: slot 0 on the entry's port, slot 1 on the next one. DIR/readers
# lists "port<TAB>reader name" per virtual reader; the tests claim one each
# through a lock file beside it, so parallel tests never share a reader.
set -euo pipefail

# Below the kernel's range of ephemeral ports (32768 and up): a client
# connection that happened to get one of these as its own port made vpcd's
# listen fail with "Address already in use".
readonly first_port=28963
readonly driver_source=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
readonly system_pid_file=/run/pcscd/pcscd.pid
# Another run may hold the machine's pcscd for minutes: VEMOX_PCSCD_WAIT lets it wait longer.
readonly wait_seconds="${VEMOX_PCSCD_WAIT:-30}"

die() {
  echo "pcscd-fixture: $*" >&2
  exit 1
}

is_pcscd() {
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "pcscd" ]
}

# Running and not yet ended (an ended child stays a zombie until reaped).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != "Z" ]
}

# True while the port is in the LISTEN state (looked up in /proc so that no
# test connection is made: a connection would insert a card).
port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

stop() {
  local dir=$1 pid
  rm -f "$dir/readers"
  [ -f "$dir/pcscd.pid" ] || return 0
  pid=$(cat "$dir/pcscd.pid")
  if is_pcscd "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      is_pcscd "$pid" || break
      sleep 0.1
    done
    if is_pcscd "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/pcscd.pid"
}

# Another pcscd (another build's test run, or the system's) holds the one
# socket of the machine: wait a while for it to end.
wait_for_machine() {
  local pid
  for _ in $(seq 1 $((wait_seconds * 10))); do
    [ -f "$system_pid_file" ] || return 0
    pid=$(cat "$system_pid_file" 2>/dev/null || true)
    [ -n "$pid" ] && is_pcscd "$pid" || return 0
    sleep 0.1
  done
  die "another pcscd (pid $pid) is running; stop it first"
}

write_config() {
  local dir=$1 entries=$2 i port
  mkdir -p "$dir/drivers"
  : >"$dir/reader.conf"
  : >"$dir/readers.new"
  for i in $(seq 0 $((entries - 1))); do
    port=$((first_port + 2 * i))
    cp -f "$(readlink -f "$driver_source")" "$dir/drivers/ifdvpcd-$i.so"
    cat >>"$dir/reader.conf" <<EOF
FRIENDLYNAME "Vemox Sim $i"
DEVICENAME   /dev/null:$(printf '0x%X' "$port")
LIBPATH      $dir/drivers/ifdvpcd-$i.so
CHANNELID    $(printf '0x%X' "$port")

EOF
    printf '%d\tVemox Sim %d 00 00\n%d\tVemox Sim %d 00 01\n' "$port" "$i" $((port + 1)) "$i" >>"$dir/readers.new"
  done
}

start() {
  local dir=$1 entries=$2 pid port
  [ "$(id -u)" -eq 0 ] || die "pcscd must run as root"
  command -v pcscd >/dev/null || die "pcscd is not installed"
  [ -e "$driver_source" ] || die "the vpcd driver $driver_source is not installed"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop "$dir"
  wait_for_machine
  write_config "$dir" "$entries"
  # Detached from the caller's output, so that the test driver that runs
  # this script does not wait for the daemon.
  setsid pcscd --foreground --info -c "$dir/reader.conf" </dev/null >"$dir/pcscd.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/pcscd.pid"
  for _ in $(seq 1 $((wait_seconds * 10))); do
    # Alive is enough here: until setsid has started pcscd the process
    # still has another name.
    alive "$pid" || die "pcscd ended at start-up: $(tail -5 "$dir/pcscd.log")"
    if [ -S /run/pcscd/pcscd.comm ]; then
      local ready=1
      for i in $(seq 0 $((2 * entries - 1))); do
        port=$((first_port + i))
        port_listening "$port" || { ready=0; break; }
      done
      if [ "$ready" -eq 1 ]; then
        mv "$dir/readers.new" "$dir/readers"
        return 0
      fi
    fi
    sleep 0.1
  done
  local missing=""
  for i in $(seq 0 $((2 * entries - 1))); do
    port_listening $((first_port + i)) || missing+=" $((first_port + i))"
  done
  echo "pcscd-fixture: ports not listening:${missing:- none}; socket $([ -S /run/pcscd/pcscd.comm ] && echo present || echo missing); pcscd's log ends:" >&2
  tail -n 15 "$dir/pcscd.log" >&2
  stop "$dir"
  die "pcscd did not get ready within $wait_seconds s"
}

case "${1:-}" in
  start) [ $# -ge 2 ] || die "usage: $0 start DIR [ENTRIES]"; start "$2" "${3:-4}" ;;
  stop) [ $# -ge 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 start|stop DIR [ENTRIES]" ;;
esac
