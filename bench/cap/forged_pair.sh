#!/usr/bin/env bash
# Time to pair while one LAN host forges the RE's REQs, against a quiet LAN.
# Each run boots a fresh CAP and RE (both daemons), lets the RE's join start
# and presses the button right after the RE's first, refused, request, so
# every run waits the same part of the RE's 8 s cycle; the time is from the
# button to the CAP's success report. Forged runs: from the button on, the
# RE's own address with another port sends REQs carrying the RE's MAC at
# RATE (1000) a second until the success. Prints the median of RUNS (3)
# runs of each and their ratio (target: forged within 1.5x of quiet), and
# how many times success was reported per pairing (target: 1).
# Needs root (exit 77 otherwise).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
RUNS=${RUNS:-3}
RATE=${RATE:-1000}
CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01
bench_sim

cat >"$ROUTERSIM_DIR/forge.py" <<PY
import socket, sys, time
rate, seconds = int(sys.argv[1]), float(sys.argv[2])
dst = ("192.168.77.1", 5999)
req = bytes([16, 0, 0, 0, 0, 0, 0, 14]) + bytes.fromhex("$RE_MAC".replace(":", ""))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent, start = 0, time.monotonic()
while time.monotonic() - start < seconds:
    while sent < int((time.monotonic() - start) * rate) + 1:
        s.sendto(req, dst)
        sent += 1
    time.sleep(0.001)
PY

# pair FORGED: one pairing; prints "MS SUCCESSES".
pair() {
	"$RS" down cap >/dev/null 2>&1
	"$RS" down re >/dev/null 2>&1
	"$RS" up cap --mac $CAP_MAC >/dev/null || die "the CAP did not boot"
	"$RS" up re --netmode whc_re --mac $RE_MAC >/dev/null || die "the RE did not boot"
	"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re --model KX-RE --mesh-ver 4 >/dev/null ||
		die "probe report lost"
	"$RS" wait cap /var/log/messages "invalid node $RE_MAC" --timeout 20 >/dev/null ||
		die "the RE sent no request"
	local t0 t1 fpid=""
	t0=${EPOCHREALTIME/./}
	if [ "$1" = 1 ]; then
		"$RS" netns re -- python3 "$ROUTERSIM_DIR/forge.py" "$RATE" 60 &
		fpid=$!
	fi
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null || die "start_mesh failed"
	"$RS" wait cap /var/log/mqtt-calls "\"mac\":\"$RE_MAC\",\"status\":4" --timeout 60 >/dev/null ||
		die "no success report (forged=$1)"
	t1=${EPOCHREALTIME/./}
	# The RE's repeated FINs come within seconds: wait for its LED, then
	# count the reports.
	"$RS" wait re /var/log/platform-calls '"lumask","mesh_finish"' --timeout 10 >/dev/null
	[ -n "$fpid" ] && { kill "$fpid" 2>/dev/null; wait "$fpid" 2>/dev/null; }
	echo "$(((t1 - t0) / 1000)) $(count cap /var/log/mqtt-calls "\"mac\":\"$RE_MAC\",\"status\":4")"
}

quiet=() forged=() reports=()
for ((i = 0; i < RUNS; i++)); do
	for f in 0 1; do
		read -r ms n < <(pair $f)
		echo "run $i, $([ $f = 1 ] && echo "forged at $RATE/s" || echo "quiet LAN"): button to success $ms ms, success reported $n time(s)"
		[ $f = 1 ] && forged+=("$ms") || quiet+=("$ms")
		reports+=("$n")
	done
done
read -r q_med _ < <(printf '%s\n' "${quiet[@]}" | stats)
read -r f_med _ < <(printf '%s\n' "${forged[@]}" | stats)
ratio=$(awk -v a="$f_med" -v b="$q_med" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
once=$(printf '%s\n' "${reports[@]}" | grep -cx 1)
echo "button to success: quiet LAN median $q_med ms, REQs forged at $RATE/s median $f_med ms: ${ratio}x (target <= 1.5x)"
echo "success reported exactly once in $once of ${#reports[@]} pairings"
readme "pairing while one host forges the RE's REQs at $RATE/s (button to success, median of $RUNS)" \
	"$f_med ms vs $q_med ms on a quiet LAN: ${ratio}x (target <= 1.5x); success reported once in $once of ${#reports[@]}"
