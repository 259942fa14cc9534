#!/usr/bin/env bash
# New-MAC events taken per second and status latency while each new agent
# asks for the discovery LED ("lumask mesh_discovery", no pairing holds the
# mesh lock), in a simulated CAP whose agent list holds MAX_AGENTS (16), so
# that the status reply stays small and its latency shows how long the loop
# is held. The same flood under a foreign mesh lock (no LED command at all)
# is the reference. Figures:
#   events/s: FLOOD (60,000) new MACs, one probe each, acked one by one;
#   LED commands the flood ran (repeats of a waiting one are folded);
#   status p50/p99/max over LAT_MS (3000) ms of calls 5 ms apart, idle and
#   during the flood.
# Needs root (77 otherwise); run from a built checkout:
#   KORVEX_BUILD_DIR=build bench/discovery/led_flood.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need_latency
bench_sim
FLOOD=${FLOOD:-60000}
MAX_AGENTS=${MAX_AGENTS:-16}
LAT_MS=${LAT_MS:-3000}

"$RS" up b --uci korvex-discovery.main.max_agents="$MAX_AGENTS" >/dev/null || die "the router did not boot"
ROOT=$("$RS" root b)
SOCK=$ROOT/var/run/ubus.sock
CALLS=$ROOT/var/log/platform-calls
ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
leds() { grep -c '^\["lumask","mesh_discovery"\]$' "$CALLS"; }
foreign_lock() { cut -d. -f1 /proc/uptime >"$ROOT/var/run/brisd.lock"; }
flood() {
	"$RS" wifi b probe-flood --count "$2" --mac-prefix "$1" --rssi 50 --node-type 0 \
		--ssid flood --model fl --mesh-ver 4 >/dev/null
}
lat_figure() {
	echo "p50 $(field "$1" p50) ms, p99 $(field "$1" p99) ms, max $(field "$1" max) ms ($(field "$1" calls) calls)"
}

"$LAT" "$SOCK" 20 >/dev/null || exit 1
"$RS" wifi b probe-flood --count "$MAX_AGENTS" --mac-prefix 02:fd:00 --rssi 50 --node-type 0 \
	--ssid s --model m --mesh-ver 4 >/dev/null || die "the first agents"
idle=$("$LAT" "$SOCK" 0 "$LAT_MS")
echo "status_ms idle $idle"
[ -n "$(field "$idle" p99)" ] || die "no figures in: $idle"
readme "status latency, $MAX_AGENTS agents listed, no flood" "$(lat_figure "$idle")"

# The flood's events/s and the LED commands it ran: each new agent asking
# for the LED, then under a foreign lock.
for mode in led lock; do
	[ $mode = lock ] && foreign_lock
	before=$(leds)
	t0=$(ms)
	flood "02:fd:0$([ $mode = led ] && echo 1 || echo 2)" "$FLOOD" || echo "flood failed"
	dt=$(( $(ms) - t0 ))
	rate=$(( FLOOD * 1000 / (dt > 0 ? dt : 1) ))
	ran=$(( $(leds) - before ))
	echo "events_per_s($mode) $rate in $dt ms, lumask mesh_discovery ran $ran times"
	if [ $mode = led ]; then
		readme "new-MAC events taken, a flood of $FLOOD acked one by one, each new agent asking for the LED (target ≥ 10000/s)" \
			"$rate events/s; the LED command ran $ran times"
	else
		readme "the same under a foreign mesh lock (no LED command: the reference)" "$rate events/s"
	fi
	rm -f "$ROOT/var/run/brisd.lock"
done

# status during a flood that outlasts the calls.
flood 02:fd:03 "$(( FLOOD * 4 ))" &
fpid=$!
res=$("$LAT" "$SOCK" 0 "$LAT_MS")
running=no
kill -0 $fpid 2>/dev/null && running=yes
# nsenter forks the injector and does not pass the signal on: both go.
kill $fpid $(ps -o pid= --ppid $fpid 2>/dev/null) 2>/dev/null
wait $fpid 2>/dev/null
echo "status_ms during_flood $res flood_still_running_at_end=$running"
[ -n "$(field "$res" p99)" ] || die "no figures in: $res"
readme "status latency during a flood of new MACs, each asking for the LED (target p99 ≤ 0.5 ms)" \
	"$(lat_figure "$res")$([ $running = yes ] || echo "; the flood ended before the calls did")"
