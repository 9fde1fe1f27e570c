#!/usr/bin/env bash
# A soft token created and deleted through the convenience layer appears in
# and vanishes from pkcs11-tool's slot list of vemox.so, in a private state
# root. Without pkcs11-tool it fails.
#
# Usage: token-admin.sh TOKENADMIN_PROGRAM BUILD_DIR
set -uo pipefail

tool="${1:-}"
build="${2:-}"
die() { echo "FAIL: $*" >&2; exit 1; }

command -v pkcs11-tool >/dev/null || die "pkcs11-tool is not installed"
[ -x "$tool" ] || die "no program '$tool'"
module="$build/vemox.so"
[ -f "$module" ] || die "no module $module"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemox-admin-XXXXXX")" || die "mktemp"
trap '"$build/tests/vemox-remove-locks" "$root" 2>/dev/null; rm -rf "$root"' EXIT
export VEMOX_ROOT="$root"
export HOME="$root/home"
mkdir -p "$HOME" "$root/Vemox"
unset vemoxconfig
printf '[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n' >"$root/Vemox/vemox.cfg"

label="admin-$$"
labels() { pkcs11-tool --module "$module" -L 2>/dev/null | sed -n 's/^ *token label *: *//p'; }

labels | grep -qx "$label" && die "token '$label' is there before it was created"
slot="$("$tool" create "$label")" || die "create failed"
[ -n "$slot" ] || die "create printed no slot"
echo "created '$label' in slot $slot"
labels | grep -qx "$label" || die "pkcs11-tool does not list the new token '$label'"
pkcs11-tool --module "$module" -L 2>/dev/null | grep -q "^Slot [0-9]* (0x$(printf '%x' "$slot"))" ||
  die "pkcs11-tool does not list slot $slot"
"$tool" delete "$label" || die "delete failed"
labels | grep -qx "$label" && die "pkcs11-tool still lists the deleted token '$label'"
echo "deleted '$label'"
exit 0
