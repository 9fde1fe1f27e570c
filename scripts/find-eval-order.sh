#!/usr/bin/env bash
# Lists the calls and operators of src/ whose operands both write a value
# through its address and read it, or write it twice, as in
#   put(Encode(out, &n), n)      the order of a call's arguments is unspecified:
#                                g++ reads n before Encode sets it, clang after.
# Each hit needs a look (a read of the address itself, or of another field,
# is harmless); the cure is a local that takes the call's result first.
#   scripts/find-eval-order.sh [build-dir]    (default build-asan)
# Needs clang-query (Debian: clang-tools) and the build folder's
# compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-asan}"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
command -v clang-query >/dev/null || { echo "clang-query is not installed" >&2; exit 2; }
queries="$(mktemp)"
trap 'rm -f "$queries"' EXIT
cat >"$queries" <<'QUERIES'
set output diag
set bind-root true
let V declRefExpr(to(varDecl().bind("v")))
let SAME declRefExpr(to(varDecl(equalsBoundNode("v"))))
let W unaryOperator(hasOperatorName("&"), hasUnaryOperand(ignoringParenImpCasts(anyOf(V, memberExpr(hasObjectExpression(ignoringParenImpCasts(V))), arraySubscriptExpr(hasBase(ignoringParenImpCasts(V)))))))
let W2 unaryOperator(hasOperatorName("&"), hasUnaryOperand(ignoringParenImpCasts(anyOf(SAME, memberExpr(hasObjectExpression(ignoringParenImpCasts(SAME))), arraySubscriptExpr(hasBase(ignoringParenImpCasts(SAME)))))))
let WC expr(anyOf(callExpr(hasAnyArgument(ignoringParenImpCasts(W))), cxxConstructExpr(hasAnyArgument(ignoringParenImpCasts(W)))))
let WC2 expr(anyOf(callExpr(hasAnyArgument(ignoringParenImpCasts(W2))), cxxConstructExpr(hasAnyArgument(ignoringParenImpCasts(W2)))))
let UNSEQUENCED unless(hasAnyOperatorName("&&", "||", ",", "=", "+=", "-=", "|=", "&=", "<<=", ">>=", "*=", "/=", "<<", ">>"))
match callExpr(hasAnyArgument(anyOf(WC, hasDescendant(WC))), hasAnyArgument(expr(anyOf(SAME, hasDescendant(SAME)), unless(hasDescendant(W2)))))
match cxxConstructExpr(unless(isListInitialization()), hasAnyArgument(anyOf(WC, hasDescendant(WC))), hasAnyArgument(expr(anyOf(SAME, hasDescendant(SAME)), unless(hasDescendant(W2)))))
match binaryOperator(UNSEQUENCED, hasEitherOperand(anyOf(WC, hasDescendant(WC))), hasEitherOperand(expr(anyOf(SAME, hasDescendant(SAME)), unless(hasDescendant(W2)))))
match callExpr(hasAnyArgument(expr(anyOf(WC, hasDescendant(WC))).bind("first")), hasAnyArgument(expr(anyOf(WC2, hasDescendant(WC2)), unless(equalsBoundNode("first")))))
QUERIES
python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if "/src/" in entry["file"] and entry["file"].endswith(".cpp"): print(entry["file"])
' "$build/compile_commands.json" |
  xargs -r -n 8 -P "${VEMOX_JOBS:-$(nproc)}" clang-query -p "$build" -f "$queries" 2>/dev/null |
  grep -A2 '"root" binds here' | grep -v '^--$' | sed "s|^$PWD/||" | awk '/"root" binds here/ { sub(/: note: "root" binds here/, ""); site = $0; next } site { print site ": " $0; site = "" }' |
  grep -v '^/usr/' | sort -u
