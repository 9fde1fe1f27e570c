#!/usr/bin/env bash
# vemox.so as a user meets it, with no configuration file anywhere.
#
# Usage: out-of-the-box.sh MODE BUILD_DIR
#   MODE builtin   an empty state root: pkcs11-tool lists slots and
#                  mechanisms; vemox-mktoken makes a soft token that
#                  pkcs11-tool, in other processes, initialises and signs
#                  with, OpenSSL verifying; a configuration file that turns
#                  the soft tokens off is honoured
#        install   cmake --install into a staging prefix: p11-kit lists the
#                  module from the installed module file, and p11tool reaches
#                  the soft token through p11-kit's proxy
# The install is that of the build folder VEMOX_INSTALL_BUILD names when set
# (the build whose library a test build tests), else of BUILD_DIR.
# Exit code 0 when every check passed, 1 when one failed or a client is
# missing (a missing peer never passes unseen).
set -uo pipefail

mode="${1:-}"
build="${2:-}"
die() { echo "ERROR: $*" >&2; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || die "no build folder '$build'"
build="$(cd "$build" && pwd)"
for tool in pkcs11-tool openssl; do command -v "$tool" >/dev/null || die "$tool is not installed"; done

# p11-kit reads a user's module files only when it does not run as root, so
# as root the install checks run as "nobody" in a folder that account can reach.
stage="$(mktemp -d /tmp/vemox-box-XXXXXX)" || die "mktemp"
trap '"$build/tests/vemox-remove-locks" "$stage/root" 2>/dev/null; rm -rf "$stage"' EXIT
chmod 0755 "$stage"
export VEMOX_ROOT="$stage/root" HOME="$stage/home"
mkdir -p "$VEMOX_ROOT" "$HOME"
unset vemoxconfig
# A machine without a reader: the tests' shared pcscd serves the virtual cards
# of checks running beside this one, which come and go, and p11tool stops its
# listing at a token that went.
export PCSCLITE_CSOCK_NAME="$stage/no-pcscd.comm"
as_user=()
if [ "$mode" = install ] && [ "$(id -u)" -eq 0 ]; then
  id nobody >/dev/null 2>&1 || die "no account 'nobody' for p11-kit's user configuration"
  chown "$(id -u nobody):$(id -g nobody)" "$VEMOX_ROOT" "$HOME"
  as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups
           env HOME="$HOME" VEMOX_ROOT="$VEMOX_ROOT")
fi
run() { "${as_user[@]}" "$@"; }

failed=0
exec 3>&1
check() {
  local name="$1"
  shift
  if "$@" >"$stage/out.txt" 2>&1; then
    echo "ok $name"
  else
    echo "FAIL $name"
    sed 's/^/    /' "$stage/out.txt" | tail -n 30
    failed=1
  fi
}

builtin_checks() {
  local module="$build/vemox.so" slot
  p11() { pkcs11-tool --module "$module" "$@"; }
  check "slots on an empty state root" p11 -L
  check "mechanisms on an empty state root" p11 -M
  slot="$("$build/vemox-mktoken" Box)" || { echo "FAIL vemox-mktoken"; return 1; }
  echo "ok vemox-mktoken (slot $slot)"
  check "another process sees the token" sh -c "pkcs11-tool --module '$module' -L | grep -q 'token label *: Box'"
  check "initialise" p11 --slot "$slot" --init-token --label Box --so-pin 87654321
  check "key pair" p11 --slot "$slot" --login --pin 87654321 --keypairgen --key-type rsa:2048 --id 01
  echo "out of the box" >"$stage/message.txt"
  check "sign" p11 --slot "$slot" --login --pin 87654321 --sign -m SHA256-RSA-PKCS --id 01 \
    -i "$stage/message.txt" -o "$stage/message.sig"
  check "read the public key" p11 --slot "$slot" --read-object --type pubkey --id 01 -o "$stage/key.der"
  check "OpenSSL verifies" openssl dgst -sha256 -keyform DER -verify "$stage/key.der" \
    -signature "$stage/message.sig" "$stage/message.txt"
  printf '[TokenVSC]\nComponentEnable=0\n' >"$stage/off.cfg"
  check "a configuration file turns the soft tokens off" \
    sh -c "list=\$(vemoxconfig='$stage/off.cfg' pkcs11-tool --module '$module' -L) && ! echo \"\$list\" | grep -q 'token label *: Box'"
}

install_checks() {
  for tool in p11-kit p11tool cmake; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
  local prefix="$stage/prefix"
  cmake --install "${VEMOX_INSTALL_BUILD:-$build}" --prefix "$prefix" >"$stage/install.txt" 2>&1 || {
    cat "$stage/install.txt"
    die "cmake --install failed"
  }
  local modules
  modules="$(find "$prefix" -name vemox.module -path '*p11-kit/modules*' -print -quit)"
  [ -n "$modules" ] || die "no p11-kit module file installed"
  # The staged module file is this user's; the machine's other modules are
  # off for p11-kit's tools (OpenSC's module would talk to the cards of the
  # PC/SC checks running beside this one).
  local user_modules="$HOME/.config/pkcs11/modules" other
  mkdir -p "$user_modules"
  ln -s "$modules" "$user_modules/vemox.module"
  for other in /usr/share/p11-kit/modules/*.module /etc/pkcs11/modules/*.module; do
    [ -e "$other" ] || continue
    case "$(basename "$other")" in vemox.module | p11-kit-trust.module) continue ;; esac
    printf 'disable-in: p11tool, p11-kit\n' >"$user_modules/$(basename "$other")"
  done
  [ -z "${as_user[*]}" ] || chown -R "$(id -u nobody):$(id -g nobody)" "$HOME/.config"
  check "p11-kit lists the module" sh -c "${as_user[*]} p11-kit list-modules | grep -q '^vemox: '"
  run "$prefix/bin/vemox-mktoken" Staged >"$stage/out.txt" 2>&1 || {
    echo "FAIL installed vemox-mktoken"
    cat "$stage/out.txt"
    return 1
  }
  echo "ok installed vemox-mktoken"
  check "p11tool reaches the token through p11-kit's proxy" p11tool_lists Staged
}

# p11tool_lists LABEL: p11tool, through p11-kit, lists the token. Once in a
# loaded CI run the first listing missed it and could not be repeated; a miss
# shows that listing and a second one with the module's trace, and passes
# only when the second finds the token.
p11tool_lists() {
  local label="$1" list="$stage/p11tool.txt"
  run p11tool --list-tokens >"$list" 2>&1
  grep -q "Label: $label" "$list" && return 0
  { echo "the first listing misses '$label':"; cat "$list"; } | tee /dev/fd/3
  printf '[Trace]\nPath=%s\n' "$stage/trace.txt" >"$stage/trace.cfg"
  chmod 0644 "$stage/trace.cfg"
  [ -z "${as_user[*]}" ] || chown "$(id -u nobody):$(id -g nobody)" "$stage"
  run env vemoxconfig="$stage/trace.cfg" p11tool --list-tokens >"$list" 2>&1
  if grep -q "Label: $label" "$list"; then
    echo "    the second listing, traced, finds it" >&3
    return 0
  fi
  echo "the second listing misses it too:"
  cat "$list"
  tail -n 40 "$stage/trace.txt" 2>/dev/null
  return 1
}

case "$mode" in
  builtin) builtin_checks ;;
  install) install_checks ;;
  *) die "unknown mode '$mode' (builtin, install)" ;;
esac
[ "$failed" -eq 0 ] && echo "all checks passed" || echo "some checks failed"
exit "$failed"
