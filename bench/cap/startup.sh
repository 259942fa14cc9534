#!/usr/bin/env bash
# Start-up of a mesh-version-4 CAP in a simulated router, up to its bus
# object: interface check, RSA-1024 key generation, the key to the driver,
# suite loading (two suite peers, so the tolvik queries and the ADD are
# included), the init-sync server, the bus object. $CYCLES (20) cycles of
# `routersim start` / `routersim stop`; each start is timed from the
# daemon's launch to `korvex-discovery` on the bus, polled every 50 ms by
# routersim, so figures have that granularity. Prints median, min and max in
# milliseconds. Needs root (exit 77 otherwise). Takes about 20 s.
. "$(dirname "$0")/../../tests/cap_system/lib.sh"
require_sim
CYCLES=${CYCLES:-20}

up cap --no-daemon
set_answer cap ostrel/mesh_suites $'2\n'
set_answer cap tolvik/peer1.wl0 $'02:00:00:00:5a:01\n'
set_answer cap tolvik/peer1.wl2 $'02:00:00:00:5a:11\n'
set_answer cap tolvik/peer2.wl0 $'02:00:00:00:5a:02\n'
times=()
for _ in $(seq "$CYCLES"); do
	t0=${EPOCHREALTIME/./}
	"$RS" start cap >/dev/null || exit 1
	t1=${EPOCHREALTIME/./}
	times+=($(((t1 - t0) / 1000)))
	st=$("$RS" stop cap)
	[ "$st" = 0 ] || {
		echo "FAIL - stop status $st"
		exit 1
	}
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | sed -n "$((CYCLES / 2 + 1))p")
echo "mesh v4 CAP start-up to the bus object over $CYCLES starts: median ${median} ms," \
	"min $(printf '%s\n' "$sorted" | head -n 1) ms, max $(printf '%s\n' "$sorted" | tail -n 1) ms"
