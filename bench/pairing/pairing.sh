#!/usr/bin/env bash
# End-to-end pairing time in the simulation, from the pairing button to the
# CAP's `success` report, with the button swept over the RE's request
# cycle, split into the protocol's own waits and everything else (the
# daemons' own work, the platform stand-ins, the bus and the simulated
# driver). Target: the median of everything else under TARGET_MS (300).
#
# Run as root from the checkout, after building (not a CTest test: about
# 11 s per run, RUNS (8) runs):
#     cmake -S . -B build -G Ninja && cmake --build build
#     bench/pairing/pairing.sh            # KORVEX_BUILD_DIR as for routersim
# Its routers live in a fresh directory of its own (made with mktemp inside
# ROUTERSIM_DIR when that is set, else in TMPDIR or /tmp), removed on exit.
# Exit 0 when the target is met, 1 when it is not, a run fails or a split
# comes out wrong, 77 when this machine cannot run routers.
#
# The RE's cycle: it sends a request, waits up to 5 s for the answer (its
# receive time-out, ending with "recvfrom ... failed, retry"), pauses 3 s
# and asks again: 8 s. Each run boots a fresh CAP and RE; the CAP's probe
# report makes it offer at once, so the RE's join starts and its first
# request is refused (nobody pressed the button yet). That request is the
# phase: the RE's LED command right after it (its platform-calls time, in
# microseconds). Run k presses the button (start_mesh) k·8/RUNS s later, so
# the runs cover the cycle evenly; the next request after the press is
# answered.
#
# The split, from the routers' own records:
#   protocol waits: for each "recvfrom ... failed, retry" of the RE, its
#     receive time-out (the 5 s before the line) and the pause (the 3 s
#     after it), each clipped to the interval from the button to success.
#     The RE's syslog is followed from the host as it is written, each line
#     stamped within about a millisecond;
#   everything else: the rest of that interval. Clipped waits cannot exceed
#     it; a negative rest means the records are inconsistent and the run
#     fails.
# The button and the success (the CAP's cloud-sync report, its mqtt-calls
# time) are microsecond times of one clock, the host's.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
RUNS=${RUNS:-8}
TARGET_MS=${TARGET_MS:-300}
CYCLE_US=8000000
RECV_US=5000000
PAUSE_US=3000000
CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01
bench_sim

# A descriptor that never becomes readable: `read -t` on it is a sleep
# without a process.
mkfifo "$ROUTERSIM_DIR/never"
exec {NEVER}<>"$ROUTERSIM_DIR/never"
nap() { read -r -t "$1" -u "$NEVER" _; }

# follow FILE ERE TIMEOUT_S: the number of the first line of FILE matching
# ERE, once it is there; the file is read as it grows, looked at every
# millisecond without a process per look.
follow() {
	local end=$((${EPOCHREALTIME/./} + $3 * 1000000)) fd line part="" n=0
	until [ -f "$1" ]; do
		[ "${EPOCHREALTIME/./}" -lt "$end" ] || return 1
		nap 0.001
	done
	exec {fd}<"$1" || return 1
	while :; do
		while IFS= read -r -u "$fd" line; do
			line=$part$line
			part=""
			n=$((n + 1))
			if [[ $line =~ $2 ]]; then
				exec {fd}<&-
				echo "$n"
				return 0
			fi
		done
		part=$part$line # a line still being written
		[ "${EPOCHREALTIME/./}" -lt "$end" ] || break
		nap 0.001
	done
	exec {fd}<&-
	return 1
}

# ts_offset LOG: how many lines LOG.ts has before LOG's first (the boot's
# own platform calls are kept out of the log, not out of its .ts); read
# while the router is idle.
ts_offset() {
	local a=0 b=0
	[ -f "$1.ts" ] && a=$(wc -l <"$1.ts")
	[ -f "$1" ] && b=$(wc -l <"$1")
	echo $((a - b))
}

# ts_us LOG N OFFSET: the time (µs) of line N of LOG from its LOG.ts
# companion (the writer adds the .ts line right after the log's: looked for
# during 100 ms).
ts_us() {
	local i t
	for ((i = 0; i < 100; i++)); do
		t=$(sed -n "$(($2 + $3)){p;q}" "$1.ts" 2>/dev/null)
		if [[ $t =~ ^([0-9]+)\.([0-9]{6})\  ]]; then
			echo "${BASH_REMATCH[1]}${BASH_REMATCH[2]}"
			return 0
		fi
		nap 0.001
	done
	return 1
}

# stamp FILE OUT: each line of FILE as it is written, as "µs line" in OUT,
# until killed.
stamp() {
	local fd line part=""
	exec {fd}<"$1" || return 1
	while :; do
		while IFS= read -r -u "$fd" line; do
			printf '%s %s\n' "${EPOCHREALTIME/./}" "$part$line"
			part=""
		done
		part=$part$line # a line still being written
		nap 0.001
	done >"$2"
}

# waits_us STAMPS BUTTON SUCCESS: "RECV PAUSE CYCLES" in µs: the receive
# time-outs and pauses of the RE inside [BUTTON, SUCCESS], and how many
# unanswered requests they belong to.
waits_us() {
	awk -v b="$2" -v s="$3" -v r="$RECV_US" -v p="$PAUSE_US" '
		function clip(a, z) { if (a < b) a = b; if (z > s) z = s; return z > a ? z - a : 0 }
		/recvfrom .* failed, retry/ {
			f = $1; x = clip(f - r, f); y = clip(f, f + p)
			recv += x; pause += y; if (x + y > 0) n++ }
		END { printf "%d %d %d\n", recv, pause, n }' "$1"
}

totals=() rests=()
for ((run = 0; run < RUNS; run++)); do
	offset_us=$((run * CYCLE_US / RUNS))
	"$RS" down cap >/dev/null 2>&1
	"$RS" down re >/dev/null 2>&1
	"$RS" up cap --mac $CAP_MAC >/dev/null || die "run $run: the CAP did not boot"
	"$RS" up re --netmode whc_re --mac $RE_MAC >/dev/null || die "run $run: the RE did not boot"
	CAP=$("$RS" root cap)
	RE=$("$RS" root re)
	re_off=$(ts_offset "$RE/var/log/platform-calls")
	cap_off=$(ts_offset "$CAP/var/log/mqtt-calls")
	stamps=$ROUTERSIM_DIR/re-messages.$run
	stamp "$RE/var/log/messages" "$stamps" &
	stamper=$!

	"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re --model KX-RE --mesh-ver 4 >/dev/null ||
		die "run $run: probe report lost"
	n=$(follow "$RE/var/log/platform-calls" '^\["lumask","mesh_join"\]$' 15) ||
		die "run $run: the RE sent no request"
	t_req=$(ts_us "$RE/var/log/platform-calls" "$n" "$re_off") || die "run $run: no time for the RE's request"

	# The button, OFFSET after that request.
	left=$((t_req + offset_us - ${EPOCHREALTIME/./}))
	[ "$left" -gt 0 ] && nap "$(awk -v u="$left" 'BEGIN { printf "%.6f", u / 1e6 }')"
	t_button=${EPOCHREALTIME/./}
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null || die "run $run: start_mesh failed"
	n=$(follow "$CAP/var/log/mqtt-calls" "\"mac\":\"$RE_MAC\",\"status\":4" 30) ||
		die "run $run: no success report"
	t_success=$(ts_us "$CAP/var/log/mqtt-calls" "$n" "$cap_off") || die "run $run: no time for the success report"
	"$RS" wait re /var/log/platform-calls '"lumask","mesh_finish"' --timeout 5 >/dev/null
	kill "$stamper" 2>/dev/null
	wait "$stamper" 2>/dev/null
	[ "$(count cap /var/log/messages "invalid node $RE_MAC")" -ge 1 ] ||
		die "run $run: the CAP refused no request before the button"

	read -r recv pause cycles < <(waits_us "$stamps" "$t_button" "$t_success")
	total=$((t_success - t_button))
	rest=$((total - recv - pause))
	[ "$total" -gt 0 ] && [ "$rest" -ge 0 ] ||
		die "run $run: inconsistent split (button to success $total us, waits $((recv + pause)) us)"
	# The first receive time-out began right after the refused request: the
	# button's place in the cycle. The last pause's end is the answered
	# request: from there to success is the pairing's own path.
	read -r first_f last_f < <(awk '/recvfrom .* failed, retry/ { if (!a) a = $1; z = $1 } END { printf "%.0f %.0f\n", a, z }' "$stamps")
	[ "$first_f" -gt 0 ] || die "run $run: the RE logged no receive time-out"
	path=$((t_success - last_f - PAUSE_US))
	printf 'run %d: button %4d ms into the cycle: button to success %5d ms = waits %5d ms (%d cycle(s): %4d ms receive time-out + %4d ms pause) + everything else %3d ms (%d ms from the answered request)\n' \
		"$run" $(((t_button - first_f + RECV_US) / 1000)) $((total / 1000)) $(((recv + pause) / 1000)) "$cycles" \
		$((recv / 1000)) $((pause / 1000)) $((rest / 1000)) $((path / 1000))
	totals+=($((total / 1000)))
	rests+=($((rest / 1000)))
done

read -r t_med t_min t_max n < <(printf '%s\n' "${totals[@]}" | stats)
t_p95=$(printf '%s\n' "${totals[@]}" | pctl 95)
read -r r_med r_min r_max _ < <(printf '%s\n' "${rests[@]}" | stats)
echo "button to success over $n runs: median $t_med ms, p95 $t_p95 ms (min $t_min, max $t_max)"
echo "everything else: median $r_med ms, min $r_min ms, max $r_max ms (target: median < $TARGET_MS ms)"
readme "pairing, button to success (button swept over the RE's 8 s request cycle)" \
	"median $t_med ms, p95 $t_p95 ms, min $t_min ms, max $t_max ms (n=$n)"
readme "pairing, everything but the RE's receive time-outs and pauses" \
	"median $r_med ms, max $r_max ms (n=$n; target: median < $TARGET_MS ms)"
if [ "$r_med" -lt "$TARGET_MS" ]; then
	echo "pairing bench: target met"
else
	echo "pairing bench: target missed"
	exit 1
fi
