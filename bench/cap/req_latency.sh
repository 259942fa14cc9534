#!/usr/bin/env bash
# Init-sync REQ round trip on a CAP in a simulated router: a second router
# sends 100 REQs for a suite node to 192.168.77.1:5999, one after the other,
# and korvex-initsync-client measures each from sendto to the answer. Each
# round trip includes what the server does before it answers: the connected
# report (mesh script and a cloud-sync bus call), the capture of
# `ostrel init_sync`, the lock, the LED command. Prints the median and p99
# in microseconds. Needs root (exit 77 otherwise). Rounds: $ROUNDS (100).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
CLIENT=$KORVEX_BUILD_DIR/tests/tools/korvex-initsync-client
bench_need "$CLIENT"
ROUNDS=${ROUNDS:-100}
SUITE=02:00:00:00:5a:01
bench_sim

"$RS" up cap --no-daemon >/dev/null || die "the CAP did not boot"
set_answer cap ostrel/mesh_suites $'1\n'
set_answer cap tolvik/peer1.wl0 "$SUITE"$'\n'
"$RS" start cap >/dev/null || die "the daemon did not start"
"$RS" up re --netmode whc_re --no-daemon >/dev/null || die "the second router did not boot"
out=$("$RS" exec re -- "$CLIENT" --to 192.168.77.1 --type 16 --mac $SUITE --repeat "$ROUNDS") || {
	echo "FAIL - $out" | tail -n 3
	exit 1
}
summary=$(printf '%s\n' "$out" | tail -n 1)
median=$(printf '%s\n' "$summary" | sed -n 's/.*median_us=\([0-9]*\).*/\1/p')
p99=$(printf '%s\n' "$summary" | sed -n 's/.*p99_us=\([0-9]*\).*/\1/p')
echo "init-sync REQ -> RESP round trip over $ROUNDS REQs: median ${median} us, p99 ${p99} us"
echo "$summary"
if [ -z "$median" ] || [ -z "$p99" ]; then die "no figures in: $summary"; fi
readme "init-sync REQ -> RESP round trip on a CAP (one suite node, $ROUNDS REQs one by one)" \
	"median $(us_ms "$median") ms, p99 $(us_ms "$p99") ms"
