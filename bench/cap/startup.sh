#!/usr/bin/env bash
# Start-up of a mesh-version-4 CAP in a simulated router, up to its bus
# object: interface check, RSA-1024 key generation, the key to the driver,
# suite loading (two suite peers, so the tolvik queries and the ADD are
# included), the init-sync server, the bus object. CYCLES (20) starts, each
# timed inside the router from just before exec to the first bus lookup
# that finds korvex-discovery, the bus polled every millisecond
# (bench/tools/startup.cpp), so a figure is late by at most about 1 ms; then
# a status call (the loop runs) and SIGTERM, which must end it with status
# 0. Prints median, min and max. Needs root (exit 77 otherwise). Takes a
# few seconds.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need "$BENCH_TOOLS/korvex-bench-startup"
CYCLES=${CYCLES:-20}
bench_sim

"$RS" up cap --no-daemon >/dev/null || die "the router did not boot"
set_answer cap ostrel/mesh_suites $'2\n'
set_answer cap tolvik/peer1.wl0 $'02:00:00:00:5a:01\n'
set_answer cap tolvik/peer1.wl2 $'02:00:00:00:5a:11\n'
set_answer cap tolvik/peer2.wl0 $'02:00:00:00:5a:02\n'
out=$(startup cap "$CYCLES" -m whc_cap -v 4 -i wl0) || {
	printf '%s\n' "$out"
	die "a start failed"
}
printf '%s\n' "$out"
# Each start loaded both suites: one ADD of three MACs per start.
adds=$(count cap /var/log/wifi-ops '"op":"set_suitmacs".*"action":2')
[ "$adds" -ge "$CYCLES" ] || die "suites loaded in $adds of $CYCLES starts"
s=$(printf '%s\n' "$out" | grep '^startup_us ')
v=$(printf '%s\n' "$out" | grep '^served_us ')
echo "mesh v4 CAP start-up to the bus object over $CYCLES starts: median $(us_ms "$(field "$s" median)") ms," \
	"min $(us_ms "$(field "$s" min)") ms, max $(us_ms "$(field "$s" max)") ms"
readme "mesh v4 CAP start-up to its bus object, two suite peers (exec to first lookup that finds it)" \
	"$(startup_figure "$s")"
readme "mesh v4 CAP start-up to its first answered status call" \
	"median $(us_ms "$(field "$v" median)") ms, max $(us_ms "$(field "$v" max)") ms (n=$(field "$v" n))"
