#!/usr/bin/env bash
# End-to-end pairing time in the simulation, from the pairing button to the
# CAP's `success` report, median of 5 runs (RUNS=N for another count), split
# into the protocol's own waits and everything else (the daemons' own work,
# the platform stand-ins, the bus and the simulated driver). Target:
# everything else under 300 ms (TARGET_MS).
#
# Run as root from the checkout, after building (not a CTest test: about
# 10 s per run):
#     cmake -S . -B build -G Ninja && cmake --build build
#     bench/pairing/pairing.sh            # KORVEX_BUILD_DIR, ROUTERSIM_DIR as for routersim
# Exit 0 when the median of everything else meets the target, 1 when it does
# not or a run fails, 77 when this machine cannot run routers.
#
# Each run boots a fresh CAP and RE. The CAP's probe report makes it send its
# offer at once, so the RE's join starts and its first init-sync request is
# refused ("invalid node": nobody pressed the button yet). The button is
# pressed as soon as the host sees that refusal; the RE's next request comes
# after its 5 s receive time-out and 3 s pause and is answered.
#
# How the waits are counted, from the routers' own logs of the run:
#   receive time-outs and pauses: every "recvfrom ... failed, retry" the RE
#     logs after the button costs 5 s + 3 s, less the part of the first one
#     that had already passed at the button (button time minus the time the
#     host saw the CAP's refusal; the host sees it a little late, which only
#     moves time from the waits to everything else);
#   capture pauses: 5 ms for every command output captured on either router
#     in the interval (ostrel, tolvik, chanvoy.sh, uci get/show in
#     platform-calls; the stand-ins' own uci set/commit do not count);
#   the button's 100 ms pause after writing /var/run/scanrelist.
set -uo pipefail

CHECKOUT=$(cd "$(dirname "$0")/../.." && pwd)
RS=$CHECKOUT/sim/routersim
export ROUTERSIM_DIR=${ROUTERSIM_DIR:-/tmp/routersim-bench-pairing}
RUNS=${RUNS:-5}
TARGET_MS=${TARGET_MS:-300}
CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01

cleanup() {
	"$RS" down --all >/dev/null 2>&1
	rm -rf "$ROUTERSIM_DIR"
}
trap cleanup EXIT

if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo "SKIP: simulated routers need root and Linux namespaces"
	exit 77
fi

die() {
	echo "pairing bench: $*" >&2
	exit 1
}

now_ns() { date +%s%N; }

# poll FILE ERE TIMEOUT_S: host time (ns) at which a line of FILE matches.
poll() {
	local end=$(($(now_ns) + $3 * 1000000000))
	until grep -qE -- "$2" "$1" 2>/dev/null; do
		[ "$(now_ns)" -lt "$end" ] || return 1
		sleep 0.001
	done
	now_ns
}

count() { grep -cE -- "$2" "$1" 2>/dev/null || true; }

# Captured commands of the daemon in platform-calls.
CAPTURE_ERE='^\["(ostrel|tolvik|/sbin/chanvoy\.sh)"|^\["uci",("-q",)?"(get|show)"'

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

totals=() waits=() rests=()
for run in $(seq "$RUNS"); do
	"$RS" down --all >/dev/null 2>&1
	"$RS" up cap --mac $CAP_MAC >/dev/null || die "run $run: the CAP did not boot"
	"$RS" up re --netmode whc_re --mac $RE_MAC >/dev/null || die "run $run: the RE did not boot"
	CAP=$("$RS" root cap)
	RE=$("$RS" root re)

	"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re --model KX-RE --mesh-ver 4 >/dev/null ||
		die "run $run: probe report lost"
	t_refused=$(poll "$CAP/var/log/messages" "invalid node $RE_MAC" 15) ||
		die "run $run: the RE's first request never reached the CAP"
	fails0=$(count "$RE/var/log/messages" 'recvfrom .* failed, retry')
	cap0=$(wc -l <"$CAP/var/log/platform-calls")
	re0=$(wc -l <"$RE/var/log/platform-calls")

	t_button=$(now_ns)
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null || die "run $run: start_mesh failed"
	t_success=$(poll "$CAP/var/log/mqtt-calls" "\"mac\":\"$RE_MAC\",\"status\":4" 30) ||
		die "run $run: no success report"

	fails=$(($(count "$RE/var/log/messages" 'recvfrom .* failed, retry') - fails0))
	captures=$(($(tail -n +$((cap0 + 1)) "$CAP/var/log/platform-calls" | grep -cE "$CAPTURE_ERE") +
		$(tail -n +$((re0 + 1)) "$RE/var/log/platform-calls" | grep -cE "$CAPTURE_ERE")))
	total_ms=$(((t_success - t_button) / 1000000))
	already_ms=$(((t_button - t_refused) / 1000000))
	wait_ms=$((fails * 8000 - already_ms + captures * 5 + 100))
	rest_ms=$((total_ms - wait_ms))
	printf 'run %d: button to success %5d ms = waits %5d ms (%d x (5 s + 3 s) - %d ms before the button, %d captures x 5 ms, button 100 ms) + everything else %4d ms\n' \
		"$run" "$total_ms" "$wait_ms" "$fails" "$already_ms" "$captures" "$rest_ms"
	totals+=("$total_ms") waits+=("$wait_ms") rests+=("$rest_ms")
done

m_total=$(median "${totals[@]}")
m_wait=$(median "${waits[@]}")
m_rest=$(median "${rests[@]}")
echo "median of $RUNS runs: button to success $m_total ms; protocol waits $m_wait ms; everything else $m_rest ms (target < $TARGET_MS ms)"
if [ "$m_rest" -lt "$TARGET_MS" ]; then
	echo "pairing bench: target met"
else
	echo "pairing bench: target missed"
	exit 1
fi
