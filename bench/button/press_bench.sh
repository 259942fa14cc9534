#!/usr/bin/env bash
# The daemon in a simulated CAP with ten new REs while PRESSES (100) presses
# of the pairing button come at once (start_mesh from as many `ubus call`
# processes): the latency of `status` over the bus, call after call, for
# LAT_MS (8000) from the moment the presses are sent (p50/p99/max; target
# p99 at most 100 ms), and how long the presses take from the first sent to
# the last answered (each pauses 100 ms in turn, so at least 10 s).
# Needs root; run from a built checkout:
#   KORVEX_BUILD_DIR=build bench/button/press_bench.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need_latency
bench_sim
PRESSES=${PRESSES:-100}
LAT_MS=${LAT_MS:-8000}

"$RS" up cap >/dev/null || die "the router did not boot"
ROOT=$("$RS" root cap)
SOCK=$ROOT/var/run/ubus.sock
. "$CHECKOUT/tests/field/button_lib.sh"
button_res cap || die "update_agent failed"
"$LAT" "$SOCK" 20 >/dev/null || die "status does not answer"

ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
t0=$(ms)
button_burst cap "$PRESSES" &
presses=$!
res=$("$LAT" "$SOCK" 0 "$LAT_MS")
running=no
kill -0 $presses 2>/dev/null && running=yes
wait $presses
dt=$(($(ms) - t0))
answered=$(grep -cx 'press 0' "$ROOT/tmp/answers" 2>/dev/null)
echo "status_ms during_presses $res presses_still_running_at_end=$running"
echo "presses=$PRESSES answered_0=${answered:-0} first_sent_to_last_answered_ms=$dt"
p50=$(field "$res" p50) p99=$(field "$res" p99) max=$(field "$res" max) calls=$(field "$res" calls)
readme "status latency during $PRESSES pairing-button presses at once (start_mesh; target p99 ≤ 100 ms)" \
	"p50 $p50 ms, p99 $p99 ms, max $max ms (${calls:-?} calls)$([ $running = yes ] || echo "; the presses ended before the calls did")"
readme "$PRESSES presses at once, from the first sent to the last answered (100 ms pause each, in turn)" \
	"$(awk -v ms="$dt" 'BEGIN { printf "%.1f s", ms / 1000 }'), ${answered:-0}/$PRESSES answered with status 0"
[ "${answered:-0}" = "$PRESSES" ] || die "not every press was answered with status 0"
