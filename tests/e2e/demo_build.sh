#!/usr/bin/env bash
# The demo's build step, started twice at once on a fresh build tree (as two
# demos started together from a fresh checkout): both succeed, the daemon is
# linked once (the second run waited and found it built), only the programs
# the routers run are built (every one of the tree's list, no test), and a
# third run has nothing to do.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/demo-build.XXXXXX") || exit 1
trap 'rm -rf "$SCRATCH"' EXIT
export KORVEX_BUILD_DIR=$SCRATCH/build
# Two runs side by side on a shared machine: a few jobs each.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
FAILS=0
check() {
	if [ "$2" = "$3" ]; then echo "ok - $1"; else
		echo "FAIL - $1: expected '$2', got '$3'"
		FAILS=$((FAILS + 1))
	fi
}

bash "$ROOT/scripts/demo.sh" --build-only >"$SCRATCH/a.out" 2>&1 &
a=$!
bash "$ROOT/scripts/demo.sh" --build-only >"$SCRATCH/b.out" 2>&1 &
b=$!
wait "$a"
sa=$?
wait "$b"
sb=$?
check "first build step exits 0" 0 "$sa"
check "second build step exits 0" 0 "$sb"
[ "$sa$sb" = 00 ] || tail -n 30 "$SCRATCH/a.out" "$SCRATCH/b.out"
links=$(cat "$SCRATCH/a.out" "$SCRATCH/b.out" | grep -c 'Linking CXX executable src/korvex-discovery$')
check "the daemon linked once by the two" 1 "$links"
# What the routers run is the tree's own list of it (korvex-router.list).
missing="" n=0
while IFS=$'\t' read -r key f _; do
	case $key in '' | '#'*) continue ;; esac
	n=$((n + 1))
	[ -x "$f" ] || missing+=" $key:$f"
done <"$KORVEX_BUILD_DIR/korvex-router.list"
check "every program of the tree's list is built" "" "$missing"
check "the list names programs" 1 "$((n > 0))"
tests_built=$(find "$KORVEX_BUILD_DIR/tests" "$KORVEX_BUILD_DIR/bench" -type f -perm -u+x 2>/dev/null | head -3)
check "no test or benchmark built" "" "$tests_built"
bash "$ROOT/scripts/demo.sh" --build-only >"$SCRATCH/c.out" 2>&1
check "a third run exits 0" 0 "$?"
check "a third run has nothing to build" 1 "$(grep -c 'ninja: no work to do' "$SCRATCH/c.out")"
[ "$FAILS" = 0 ] || exit 1
echo "all checks passed"
