#!/usr/bin/env bash
# The status call over the bus of a simulated CAP with AGENTS (256) agents
# listed: status_latency makes CALLS (200) calls one after the other from
# one connection (its connect not timed) and prints p50/p99/max. The agents
# come from one probe each (probe-flood), and the list must hold them all
# when the calls begin. Needs root (77 otherwise); run from a built checkout:
#   KORVEX_BUILD_DIR=build bench/discovery/status_bench.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need_latency
AGENTS=${AGENTS:-256}
CALLS=${CALLS:-200}
bench_sim

"$RS" up b >/dev/null || die "the router did not boot"
SOCK=$("$RS" root b)/var/run/ubus.sock
"$RS" wifi b probe-flood --count "$AGENTS" --mac-prefix 02:fc:00 --rssi 50 --node-type 0 \
	--ssid s --model m --mesh-ver 4 >/dev/null || die "the probe flood failed"
out=$("$LAT" "$SOCK" "$CALLS") || {
	printf '%s\n' "$out"
	die "status calls failed"
}
printf '%s\n' "$out"
listed=$(printf '%s\n' "$out" | sed -n 's/.*last_count=\([0-9]*\).*/\1/p')
[ -z "$listed" ] || [ "$listed" = "$AGENTS" ] || die "$listed agents listed, expected $AGENTS"
# The client's own README lines, when it prints them, stand for it.
if ! printf '%s\n' "$out" | grep -q '^README: '; then
	readme "status call over the bus, $AGENTS agents listed ($CALLS calls one by one)" \
		"p50 $(field "$out" p50) ms, p99 $(field "$out" p99) ms, max $(field "$out" max) ms"
fi
