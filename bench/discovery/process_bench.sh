#!/usr/bin/env bash
# Whole-process figures of the daemon in a simulated router:
#   start-up until korvex-discovery is registered (ms, median of 5),
#   probe events absorbed per second (injector processes included),
#   wake-ups per second while idle with an empty agent list.
# Needs root; run from a built checkout:
#   KORVEX_BUILD_DIR=build bench/discovery/process_bench.sh
set -uo pipefail
CHECKOUT=$(cd "$(dirname "$0")/../.." && pwd)
RS=$CHECKOUT/sim/routersim
export KORVEX_BUILD_DIR=$(readlink -m "${KORVEX_BUILD_DIR:-$CHECKOUT/build}")
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
ROUTERSIM_DIR=$(mktemp -d /tmp/korvex-bench.XXXXXX)
export ROUTERSIM_DIR
trap '"$RS" down --all >/dev/null 2>&1; rm -rf "$ROUTERSIM_DIR"' EXIT

ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }

"$RS" up b --no-daemon --mesh-ver 3 >/dev/null || exit 1
times=()
for i in 1 2 3 4 5; do
	t0=$(ms)
	"$RS" start b >/dev/null || exit 1
	times+=($(( $(ms) - t0 )))
	"$RS" stop b >/dev/null
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "startup_to_registered_ms median=$median all=${times[*]}"

"$RS" start b >/dev/null || exit 1
N=${PROBES:-300}
t0=$(ms)
"$RS" exec b -- sh -c "i=0; while [ \$i -lt $N ]; do
	m=\$(printf '02:be:00:00:%02x:%02x' \$((i / 256)) \$((i % 256)))
	korvex-wifi-inject probe --mac \$m --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4 \
		>/dev/null || exit 1; i=\$((i + 1)); done" || exit 1
dt=$(( $(ms) - t0 ))
echo "probe_events_per_s=$(( N * 1000 / (dt > 0 ? dt : 1) )) (N=$N, ${dt} ms, one injector process per event)"
"$RS" stop b >/dev/null

# Idle: a fresh daemon, nothing reported, no timers armed.
"$RS" start b >/dev/null || exit 1
ctx() {
	"$RS" exec b -- sh -c 'awk "/ctxt_switches/ {n += \$2} END {print n}" /proc/$(cat /var/run/sim/daemon.pid)/status'
}
c0=$(ctx)
sleep 5 # a measurement window, not a wait for an event
c1=$(ctx)
echo "idle_wakeups_per_s=$(( (c1 - c0) / 5 )) (context switches over 5 s)"
