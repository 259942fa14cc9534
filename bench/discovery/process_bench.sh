#!/usr/bin/env bash
# Whole-process figures of the daemon (mesh version 3, a CAP) in a simulated
# router:
#   start-up: STARTS (10) starts, each timed inside the router from just
#     before exec to the first bus lookup that finds korvex-discovery, the
#     bus polled every millisecond (bench/tools/startup.cpp), so a figure is
#     late by at most about 1 ms; also when its first status call is
#     answered (its loop runs);
#   the probe path of a known agent: PROBES (20000) probe reports of ONE
#     MAC already in the list, handed to the daemon over one socket, each
#     acknowledged (the daemon's callback returned) before the next; the
#     daemon's CPU time (every thread, /proc/PID/task/*/schedstat) over
#     them, per event, and the events per wall second. The list must show
#     the flood's RSSI afterwards, or the figure is refused;
#   new-agent handling, for comparison: NEW_AGENTS (1000) probes of
#     distinct MACs (each new agent also starts the LED command);
#   idle wake-ups of a fresh daemon with an empty list: its context
#     switches (voluntary and not, every thread) over a measurement window
#     of IDLE_S (10) seconds.
# Needs root (77 otherwise); run from a built checkout:
#   KORVEX_BUILD_DIR=build bench/discovery/process_bench.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need "$BENCH_TOOLS/korvex-bench-startup" "$BENCH_TOOLS/korvex-bench-events"
STARTS=${STARTS:-10}
PROBES=${PROBES:-20000}
NEW_AGENTS=${NEW_AGENTS:-1000}
IDLE_S=${IDLE_S:-10}
KNOWN=02:be:00:00:00:01
bench_sim

# cpu_ns PID: nanoseconds on a CPU of every thread of the router's daemon.
cpu_ns() {
	"$RS" exec b -- sh -c 'cat /proc/$1/task/*/schedstat' sh "$1" | awk '{ s += $1 } END { print s + 0 }'
}
# ctxt PID: context switches of every thread of the router's daemon.
ctxt() {
	"$RS" exec b -- sh -c 'cat /proc/$1/task/*/status' sh "$1" |
		awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
# rssi_of MAC: the RSSI the status reply lists for MAC.
rssi_of() {
	"$RS" exec b -- ubus call korvex-discovery status |
		awk -v m="\"${1^^}\"" '$0 ~ "\"mac\": " m { on = 1 } on && /"rssi"/ { gsub(/[^0-9-]/, ""); print; exit }'
}

# --- start-up
"$RS" up b --no-daemon --mesh-ver 3 >/dev/null || die "the router did not boot"
out=$(startup b "$STARTS" -m whc_cap -v 3 -i wl0) || {
	printf '%s\n' "$out"
	die "a start failed"
}
printf '%s\n' "$out"
s=$(printf '%s\n' "$out" | grep '^startup_us ')
v=$(printf '%s\n' "$out" | grep '^served_us ')
readme "daemon start-up to its bus object, mesh version 3 (exec to first lookup that finds it)" \
	"$(startup_figure "$s")"
readme "daemon start-up to its first answered status call, mesh version 3" \
	"median $(us_ms "$(field "$v" median)") ms, max $(us_ms "$(field "$v" max)") ms (n=$(field "$v" n))"

# --- the probe path of a known agent
"$RS" start b >/dev/null || die "the daemon did not start"
pid=$(daemon_pid b)
"$RS" wifi b probe --mac $KNOWN --rssi 50 --node-type 0 --ssid s --model m --mesh-ver 4 >/dev/null ||
	die "the first probe report was lost"
[ "$(rssi_of $KNOWN)" = 50 ] || die "the known agent is not listed"
# The 64-byte probe record: MAC, RSSI 61, node type 0, SSID "s" (33 bytes),
# model "m" (16), no obssid, mesh version 4.
zeros() { printf "%0$(($1 * 2))d" 0; }
rec=${KNOWN//:/}3d0073$(zeros 32)6d$(zeros 15)$(zeros 6)04
[ ${#rec} = 128 ] || die "probe record of ${#rec} hex digits"
out=$("$RS" exec b -- "$BENCH_TOOLS/korvex-bench-events" --pid "$pid" --count "$PROBES" tarnel_probe "$rec") || {
	printf '%s\n' "$out"
	die "the known-agent flood failed"
}
echo "known agent $KNOWN, $PROBES probes: $out"
got=$(rssi_of $KNOWN)
[ "$got" = 61 ] || die "the daemon did not take the flood's reports (RSSI $got, expected 61)"
readme "daemon CPU per known-agent probe event (whole process: socket, loop, list update)" \
	"$(field "$out" cpu_us_per_event) µs: user $(field "$out" user_us_per_event), system $(field "$out" sys_us_per_event) ($(field "$out" events_per_s) events/s delivered one by one, n=$PROBES)"

# --- new agents, for comparison
calls0=$(count b /var/log/platform-calls .)
c0=$(cpu_ns "$pid")
t0=${EPOCHREALTIME/./}
"$RS" wifi b probe-flood --count "$NEW_AGENTS" --mac-prefix 02:bf:00 --rssi 50 --node-type 0 \
	--ssid s --model m --mesh-ver 4 >/dev/null || die "the new-agent flood failed"
t1=${EPOCHREALTIME/./}
c1=$(cpu_ns "$pid")
calls=$(($(count b /var/log/platform-calls .) - calls0))
per=$(awk -v c=$((c1 - c0)) -v n="$NEW_AGENTS" 'BEGIN { printf "%.1f", c / n / 1000 }')
rate=$(awk -v n="$NEW_AGENTS" -v us=$((t1 - t0)) 'BEGIN { printf "%.0f", n * 1e6 / us }')
echo "new agents: $NEW_AGENTS probes of distinct MACs, daemon CPU $per us each, $rate events/s, $calls platform commands"
readme "daemon CPU per new-agent probe event (distinct MACs; its commands run in their own processes)" \
	"$per µs ($rate events/s, $calls platform commands for $NEW_AGENTS agents)"
"$RS" stop b >/dev/null

# --- idle: a fresh daemon, nothing reported
"$RS" start b >/dev/null || die "the daemon did not start"
pid=$(daemon_pid b)
w0=$(ctxt "$pid")
t0=${EPOCHREALTIME/./}
sleep "$IDLE_S" # the measurement window, not a wait for an event
w1=$(ctxt "$pid")
t1=${EPOCHREALTIME/./}
idle=$(awk -v n=$((w1 - w0)) -v us=$((t1 - t0)) 'BEGIN { printf "%d wake-ups in %.1f s (%.2f/s)", n, us / 1e6, n * 1e6 / us }')
echo "idle: $idle"
readme "idle wake-ups, empty agent list (context switches of every thread)" "$idle"
