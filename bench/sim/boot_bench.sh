#!/usr/bin/env bash
# Boot time of one simulated router without the daemon: N times (default 5,
# BOOTS=N) `routersim up --no-daemon` then `down`, timed around `up` only.
# Prints "boot_no_daemon_ms median=M worst=W all=..." and fails only when a
# boot fails: the figure is for reading (target: well under 1 s on an idle
# machine), never an assertion, since a loaded machine stretches it.
# Needs root and namespaces (exit 77 without them). From a built checkout:
#   KORVEX_BUILD_DIR=build bench/sim/boot_bench.sh
set -uo pipefail
CHECKOUT=$(cd "$(dirname "$0")/../.." && pwd)
RS=$CHECKOUT/sim/routersim
export KORVEX_BUILD_DIR=$(readlink -m "${KORVEX_BUILD_DIR:-$CHECKOUT/build}")
N=${BOOTS:-5}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
unshare --mount --net --pid --uts --fork true 2>/dev/null || { echo "cannot create namespaces"; exit 77; }
# A fresh directory of its own (inside ROUTERSIM_DIR when that is set),
# removed on exit; only its one router is taken down.
base=${ROUTERSIM_DIR:-${TMPDIR:-/tmp}}
MADE_BASE=0
[ -e "$base" ] || MADE_BASE=1
mkdir -p "$base" && SIMDIR=$(mktemp -d "$base/korvex-boot-bench.XXXXXX") || {
	echo "cannot make a simulation directory in $base"
	exit 1
}
export ROUTERSIM_DIR=$SIMDIR
cleanup() {
	"$RS" down bench >/dev/null 2>&1
	rm -rf "$SIMDIR"
	[ "$MADE_BASE" = 1 ] && rmdir "$base" 2>/dev/null
	return 0
}
trap cleanup EXIT

times=()
for ((i = 0; i < N; i++)); do
	t0=${EPOCHREALTIME/./}
	"$RS" up bench --no-daemon >/dev/null || { echo "boot $((i + 1)) failed"; exit 1; }
	t1=${EPOCHREALTIME/./}
	times+=($(((t1 - t0) / 1000)))
	"$RS" down bench >/dev/null || { echo "down $((i + 1)) failed"; exit 1; }
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "boot_no_daemon_ms median=${sorted[$((N / 2))]} worst=${sorted[$((N - 1))]} all=${times[*]} (N=$N)"
echo "README: boot of a simulated router without the daemon (routersim up) | median ${sorted[$((N / 2))]} ms, worst ${sorted[$((N - 1))]} ms (n=$N)"
