#!/usr/bin/env bash
# status latency on a CAP in a simulated router during a flood of spoofed
# candidate probes: new MACs the driver has no key for, each probing once,
# at the pace the simulated driver delivers them (every probe acked before
# the next). Three floods, each against a freshly started daemon:
#   node type 1 (an offer prepared for each, the key fetch fails),
#   node type 2 (a configuration request each, the key fetch fails),
#   node type 2 on a CAP whose backhaul is not configured (one CAP
#   initialisation, then the pause).
# status is called for LAT_MS (4000) ms with 5 ms between calls, once the
# flood has reached the list; prints p50, p99 and max, and the daemon.err
# lines the flood wrote. Needs root (77 otherwise):
#   KORVEX_BUILD_DIR=build bench/candidates/spoofed_flood.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need_latency
bench_sim
FLOOD=${FLOOD:-3000}
LAT_MS=${LAT_MS:-4000}

"$RS" up cap >/dev/null || die "the router did not boot"
ROOT=$("$RS" root cap)
SOCK=$ROOT/var/run/ubus.sock
listed_count() { "$LAT" "$SOCK" 1 | sed -n 's/.*last_count=//p'; }
restart() {
	"$RS" stop cap >/dev/null
	: >"$ROOT/var/log/messages"
	"$RS" start cap >/dev/null || die "the daemon did not start again"
}

# mode node-type prefix what
modes=(
	"1 02:5b:01 node type 1, no key in the driver"
	"2 02:5b:02 node type 2, no key in the driver"
	"2 02:5b:03 node type 2, backhaul not configured"
)
for m in "${modes[@]}"; do
	read -r type prefix what <<<"$m"
	if [[ $what == *"not configured"* ]]; then
		"$RS" exec cap -- uci set misc.backhauls.backhaul_5g_ap_iface=wl9.9 >/dev/null
		"$RS" exec cap -- uci commit misc >/dev/null
	fi
	restart
	"$LAT" "$SOCK" 20 >/dev/null || exit 1
	"$RS" wifi cap probe-flood --count "$FLOOD" --mac-prefix "$prefix" --rssi 50 --node-type "$type" \
		--ssid spoof --model SP --mesh-ver 4 >/dev/null &
	fpid=$!
	for _ in $(seq 1 100); do
		[ "$(listed_count)" != 0 ] && break
		sleep 0.1 # polling the list, not waiting for an event of the daemon
	done
	res=$("$LAT" "$SOCK" 0 "$LAT_MS")
	running=no
	kill -0 $fpid 2>/dev/null && running=yes
	# The rest of the flood measures nothing more. nsenter forks the
	# injector and does not pass the signal on: both go, by their PIDs.
	kill $fpid $(ps -o pid= --ppid $fpid 2>/dev/null) 2>/dev/null
	wait $fpid 2>/dev/null
	errs=$(grep -c ' daemon\.err ' "$ROOT/var/log/messages")
	inits=$(grep -c '"init_cap"' "$ROOT/var/log/platform-calls")
	echo "status_ms ($what) $res flood_still_running_at_end=$running daemon_err_lines=$errs"
	p50=$(field "$res" p50) p99=$(field "$res" p99) max=$(field "$res" max) calls=$(field "$res" calls)
	[ -n "$p99" ] || die "no figures in: $res"
	fig="p50 $p50 ms, p99 $p99 ms, max $max ms (${calls:-?} calls); $errs daemon.err lines"
	[[ $what == *"not configured"* ]] && fig="$fig; init_cap ran $inits time(s) in all"
	[ $running = yes ] || fig="$fig; the flood ended before the calls did"
	readme "status latency during a flood of $FLOOD spoofed candidates ($what)" "$fig"
done
