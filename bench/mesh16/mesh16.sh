#!/usr/bin/env bash
# One CAP and sixteen REs in the simulation (RE_COUNT=N for another count),
# the three ways of tests/mesh16, each in a fresh simulation:
#   (a) one by one: each RE probes, then a press for it;
#   (b) at once: all probe, then a press for each, each sent once the one
#       before it reached the driver's join list;
#   (c) add_node: all put on the node list, then all probe together.
# For each: the time from the first press (the first add_node in (c)) to the
# CAP's last `success` report, and REs paired per minute. During (b), the
# latency of the CAP's `status` over the bus, call after call (one client
# process a call, its connect not timed): p50/p99/max over the whole of (b)
# and over its part after the last press. Each start_mesh pauses 100 ms
# before it adds the RE (the scan-file pause), and a status call that comes
# during it waits for it: the second split shows what the pause adds.
# Targets: (b) at least 6 REs a minute with every RE paired; (c) all within
# 10 s; status p99 at most 50 ms.
#
# Needs root; run from a built checkout (about 3 minutes, (a) most of it:
# each RE's first request comes before its press and it waits out the RE's
# 5 s receive time-out and 3 s pause):
#     KORVEX_BUILD_DIR=build bench/mesh16/mesh16.sh
# Exit 0 when every RE paired in each way, 1 otherwise, 77 without routers.
set -uo pipefail
CHECKOUT=$(cd "$(dirname "$0")/../.." && pwd)
RS=$CHECKOUT/sim/routersim
KORVEX_BUILD_DIR=$(readlink -m "${KORVEX_BUILD_DIR:-$CHECKOUT/build}")
export KORVEX_BUILD_DIR
LAT=$KORVEX_BUILD_DIR/bench/discovery/status_latency
if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo "SKIP: simulated routers need root and Linux namespaces"
	exit 77
fi
[ -x "$LAT" ] || { echo "mesh16 bench: build $LAT first" >&2; exit 1; }
# A fresh directory of its own (inside ROUTERSIM_DIR when that is set),
# removed on exit with the base when this made it; only its routers go down.
base=${ROUTERSIM_DIR:-${TMPDIR:-/tmp}}
MADE_BASE=0
[ -e "$base" ] || MADE_BASE=1
mkdir -p "$base" && BASE=$(mktemp -d "$base/korvex-bench-mesh16.XXXXXX") || exit 1
SAMPLER=""
cleanup() {
	[ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null
	local d
	for d in "$BASE"/*/; do
		[ -d "$d" ] && ROUTERSIM_DIR=$d "$RS" down --all >/dev/null 2>&1
	done
	rm -rf "$BASE"
	[ "$MADE_BASE" = 1 ] && rmdir "$base" 2>/dev/null
	return 0
}
trap cleanup EXIT

# What tests/mesh16/mesh16_lib.sh expects of tests/sim/lib.sh.
FAILS=0
ok() { :; }
bad() { FAILS=$((FAILS + 1)); echo "FAIL - $*" >&2; }
check() { local w=$1; shift; "$@" || bad "$w"; }
check_eq() { [ "$2" = "$3" ] || bad "$1 (expected '$2', got '$3')"; }
. "$CHECKOUT/tests/mesh16/mesh16_lib.sh"

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
fresh_sim() {
	export ROUTERSIM_DIR=$BASE/$1
	mkdir -p "$ROUTERSIM_DIR"
	# shellcheck disable=SC2034 # read by mesh16_lib.sh's waits
	MESH_WAIT_FAILED=0
	mesh_up >/dev/null
}
# report NAME START_MS END_MS PAIRED
report() {
	local ms=$(($3 - $2))
	awk -v n="$1" -v ms="$ms" -v k="$4" -v all="$RE_COUNT" 'BEGIN {
		printf "%-12s %2d/%d paired, first press to last success %7.2f s, %6.1f REs/min\n",
			n, k, all, ms / 1000, (ms > 0 ? k * 60000 / ms : 0)
		printf "README: %d REs paired %s | %d/%d paired, %.2f s from the first press to the last success, %.1f REs/min\n",
			all, n, k, all, ms / 1000, (ms > 0 ? k * 60000 / ms : 0) }'
}
# paired_count: REs whose success the CAP reported.
paired_count() {
	local i k=0
	for i in $(seq "$RE_COUNT"); do
		[ "$(status_count "$i" 4)" -ge 1 ] && k=$((k + 1))
	done
	echo "$k"
}
# sample FILE: status latency of the CAP, one call after another, lines
# "HOST_MS LATENCY_MS", until killed.
sample() {
	local sock=$CAP/var/run/ubus.sock t l
	while :; do
		t=$(now_ms)
		l=$("$LAT" "$sock" 1 2>/dev/null | sed -n 's/^p50=\([0-9.]*\) .*/\1/p')
		[ -n "$l" ] && echo "$t $l" >>"$1"
	done
}
# percentiles FILE FROM_MS: p50 p99 max calls of the samples from FROM_MS on.
percentiles() {
	awk -v from="$2" '$1 >= from { print $2 }' "$1" | sort -g | awk '
		{ v[NR] = $1 }
		END {
			if (NR == 0) { print "no samples"; exit }
			i50 = int(0.50 * NR) + 1; if (i50 > NR) i50 = NR
			i99 = int(0.99 * NR) + 1; if (i99 > NR) i99 = NR
			over = 0; for (i = 1; i <= NR; i++) if (v[i] > 50) over++
			printf "p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d calls, %d over 50 ms\n",
				v[i50], v[i99], v[NR], NR, over }'
}

ALL_OK=1
echo "mesh16 bench: one CAP, $RE_COUNT REs; build $KORVEX_BUILD_DIR"

# (a)
fresh_sim a
for i in $(seq "$RE_COUNT"); do
	probe "$i"
	offered "$i" || bad "(a) offer for $(re_name "$i")"
	[ "$i" = 1 ] && t0=$(now_ms)
	press
	added "$i" || bad "(a) press for $(re_name "$i")"
	succeeded "$i" 30 || bad "(a) success of $(re_name "$i")"
done
t1=$(now_ms)
k=$(paired_count)
report "(a) one by one" "$t0" "$t1" "$k"
[ "$k" = "$RE_COUNT" ] || ALL_OK=0
"$RS" down --all >/dev/null 2>&1

# (b)
fresh_sim b
for i in $(seq "$RE_COUNT"); do probe "$i"; done
for i in $(seq "$RE_COUNT"); do offered "$i" || bad "(b) offer for $(re_name "$i")"; done
SAMPLES=$BASE/status-b
: >"$SAMPLES"
sample "$SAMPLES" &
SAMPLER=$!
t0=$(now_ms)
for i in $(seq "$RE_COUNT"); do
	press
	added "$i" || bad "(b) press for $(re_name "$i")"
done
t_last_press=$(now_ms)
for i in $(seq "$RE_COUNT"); do succeeded "$i" 40 || bad "(b) success of $(re_name "$i")"; done
t1=$(now_ms)
kill "$SAMPLER" 2>/dev/null
wait "$SAMPLER" 2>/dev/null
SAMPLER=""
k=$(paired_count)
report "(b) at once" "$t0" "$t1" "$k"
[ "$k" = "$RE_COUNT" ] || ALL_OK=0
echo "    presses: $(awk -v a="$t0" -v b="$t_last_press" 'BEGIN { printf "%.2f", (b - a) / 1000 }') s for $RE_COUNT"
during=$(percentiles "$SAMPLES" "$t0")
after=$(percentiles "$SAMPLES" "$t_last_press")
echo "    status during (b):            $during"
echo "    status after the last press:  $after"
echo "README: CAP status latency while $RE_COUNT REs pair at once | $during"
echo "README: CAP status latency after the last of $RE_COUNT presses | $after"
"$RS" down --all >/dev/null 2>&1

# (c)
fresh_sim c
t0=$(now_ms)
for i in $(seq "$RE_COUNT"); do
	"$RS" exec cap -- ubus call korvex-discovery add_node \
		"{\"mac\":\"$(re_mac "$i")\",\"locate\":\"room$i\"}" >/dev/null
	added "$i" || bad "(c) add_node of $(re_name "$i")"
done
probe_all
for i in $(seq "$RE_COUNT"); do succeeded "$i" 40 || bad "(c) success of $(re_name "$i")"; done
t1=$(now_ms)
k=$(paired_count)
report "(c) add_node" "$t0" "$t1" "$k"
[ "$k" = "$RE_COUNT" ] || ALL_OK=0

[ "$ALL_OK" = 1 ] && [ "$FAILS" = 0 ]
