#!/usr/bin/env bash
# The daemon in a simulated CAP under a flood of new probing MACs, each
# probing once, at the pace the simulated driver delivers them (every probe
# acked before the next):
#   RSS (VmRSS) before, at the peak of and after a flood of FLOOD_MACS
#   (100,000) distinct MACs, once they have aged out (waits the real 46 s);
#   status latency p50/p99/max over the bus during a flood, with the LED
#   command that each new agent starts, and while a pairing holds the mesh
#   lock (no command: the fastest flood).
# Needs root; run from a built checkout:
#   KORVEX_BUILD_DIR=build bench/discovery/flood_bench.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need_latency
bench_sim
FLOOD_MACS=${FLOOD_MACS:-100000}
LAT_MACS_LED=${LAT_MACS_LED:-1500}
LAT_MACS_LOCK=${LAT_MACS_LOCK:-200000}
LAT_MS=${LAT_MS:-4000}

"$RS" up b >/dev/null || die "the router did not boot"
ROOT=$("$RS" root b)
SOCK=$ROOT/var/run/ubus.sock
rss() {
	"$RS" exec b -- sh -c 'awk "/VmRSS/ {print \$2}" /proc/$(cat /var/run/sim/daemon.pid)/status'
}
listed_count() { "$LAT" "$SOCK" 1 | sed -n 's/.*last_count=//p'; }
ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
# lat_figure OUTPUT: the status_latency figures as README text.
lat_figure() {
	local p50 p99 max calls
	p50=$(field "$1" p50) p99=$(field "$1" p99) max=$(field "$1" max) calls=$(field "$1" calls)
	if [ -n "$p50" ] && [ -n "$p99" ] && [ -n "$max" ]; then
		echo "p50 $p50 ms, p99 $p99 ms, max $max ms (${calls:-?} calls)"
	else
		echo "$1"
	fi
}
# A pairing of another process holds the mesh lock (fresh for 240 s).
foreign_lock() { cut -d. -f1 /proc/uptime >"$ROOT/var/run/brisd.lock"; }
# flood PREFIX N: N probes from PREFIX:xx:xx:xx, node type 0, RSSI 50.
flood() {
	"$RS" wifi b probe-flood --count "$2" --mac-prefix "$1" --rssi 50 --node-type 0 \
		--ssid flood --model fl --mesh-ver 4
}

"$LAT" "$SOCK" 20 >/dev/null || exit 1
before=$(rss)

# --- RSS over a flood of FLOOD_MACS distinct MACs.
foreign_lock
t0=$(ms)
flood 02:fa:00 "$FLOOD_MACS" &
fpid=$!
peak=$before
while kill -0 $fpid 2>/dev/null; do
	r=$(rss)
	[ "${r:-0}" -gt "$peak" ] && peak=$r
	sleep 0.2 # a sampling interval, not a wait for an event
done
wait $fpid || echo "flood failed"
dt=$(( $(ms) - t0 ))
r=$(rss)
[ "${r:-0}" -gt "$peak" ] && peak=$r
rm -f "$ROOT/var/run/brisd.lock"
# Ageing: every agent goes 46 s after its report. The debug trace tells
# when the list is empty, without a status reply of the full list (the bus
# library keeps its largest message buffer: that figure comes below).
"$RS" exec b -- ubus call korvex-discovery debug >/dev/null
"$RS" wait b /var/log/messages 'No client detected in list now' --timeout 120 >/dev/null ||
	echo "list not empty after 120 s"
"$RS" exec b -- ubus call korvex-discovery debug >/dev/null
after=$(rss)
listed=$(listed_count)
echo "flood_macs=$FLOOD_MACS probes_per_s=$(( FLOOD_MACS * 1000 / (dt > 0 ? dt : 1) )) listed_at_end=$listed"
echo "rss_kb before=$before peak=$peak after_ageing=$after ($(( (after - before) * 100 / before ))% above before)"
readme "flood of $FLOOD_MACS new MACs, one probe each, acked one by one (another process holds the mesh lock: no LED commands)" \
	"$(( FLOOD_MACS * 1000 / (dt > 0 ? dt : 1) )) probes/s; $listed listed after ageing"
readme "daemon RSS before, at the peak of and after a flood of $FLOOD_MACS new MACs aged out" \
	"$before kB, $peak kB, $after kB"

# --- status latency during a flood (calls for LAT_MS, once the flood has
# reached the list): with the LED command per new agent, then under a
# foreign lock. The floods are sized to outlast the measurement.
for mode in led lock; do
	if [ $mode = lock ]; then foreign_lock; n=$LAT_MACS_LOCK; p=02:fb:02; else n=$LAT_MACS_LED; p=02:fb:01; fi
	flood $p "$n" &
	fpid=$!
	for _ in $(seq 1 100); do
		[ "$(listed_count)" != 0 ] && break
		sleep 0.1
	done
	res=$("$LAT" "$SOCK" 0 "$LAT_MS")
	running=no
	kill -0 $fpid 2>/dev/null && running=yes
	wait $fpid || echo "flood failed"
	echo "status_ms during_flood($mode) $res flood_still_running_at_end=$running"
	if [ $mode = led ]; then what="status latency during a flood of new MACs (each starting the LED command)"; else what="status latency during a flood of new MACs while a pairing holds the mesh lock"; fi
	readme "$what" "$(lat_figure "$res")$([ $running = yes ] || echo "; the flood ended before the calls did")"
	rm -f "$ROOT/var/run/brisd.lock"
done
