#!/usr/bin/env bash
# The demo's build step, started twice at once on a fresh build tree (as two
# demos started together from a fresh checkout): both succeed, the daemon is
# linked once (the second run waited and found it built), only the programs
# the demo runs are built (no test), and a third run has nothing to do.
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
missing=""
for f in src/korvex-discovery platform/ubus/ubusd platform/ubus/ubus platform/wifi/korvex-wifi-inject \
	platform/rootfs/korvex-cloudsync-sim; do
	[ -x "$KORVEX_BUILD_DIR/$f" ] || missing+=" $f"
done
check "every program the routers run is built" "" "$missing"
tests_built=$(find "$KORVEX_BUILD_DIR/tests" "$KORVEX_BUILD_DIR/bench" -type f -perm -u+x 2>/dev/null | head -3)
check "no test or benchmark built" "" "$tests_built"
bash "$ROOT/scripts/demo.sh" --build-only >"$SCRATCH/c.out" 2>&1
check "a third run exits 0" 0 "$?"
check "a third run has nothing to build" 1 "$(grep -c 'ninja: no work to do' "$SCRATCH/c.out")"
[ "$FAILS" = 0 ] || exit 1
echo "all checks passed"
