#!/usr/bin/env bash
# The CAP's bus during bursts of REQs for one listed node: a second router
# (a host of the simulated LAN, to 192.168.77.1 only) sends BURSTS (4) bursts
# of BURST (300) REQs for a suite node, each at once and 1.2 s after the
# previous (so each one starts a new one-second interval of the node and
# costs a handling in full), while status_latency calls `status` on the
# CAP's bus every 5 ms for the whole time and 1.5 s beyond. Prints the
# status latency (p50, p99, max; target p99 <= 100 ms) and what the bursts
# cost: REQs handled in full, cloud-sync calls and platform commands.
# Needs root (exit 77 otherwise).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
bench_need_latency
BURST=${BURST:-300}
BURSTS=${BURSTS:-4}
SUITE=02:00:00:00:5a:01
bench_sim

"$RS" up cap --no-daemon >/dev/null || die "the CAP did not boot"
ROOT=$("$RS" root cap)
set_answer cap ostrel/mesh_suites $'1\n'
set_answer cap tolvik/peer1.wl0 "$SUITE"$'\n'
"$RS" start cap >/dev/null || die "the daemon did not start"
"$RS" up re --netmode whc_re --no-daemon >/dev/null || die "the second router did not boot"
for f in messages platform-calls mqtt-calls; do : >"$ROOT/var/log/$f"; done

cat >"$ROUTERSIM_DIR/bursts.py" <<PY
import socket, sys, time
burst, bursts = int(sys.argv[1]), int(sys.argv[2])
dst = ("192.168.77.1", 5999)
req = bytes([16, 0, 0, 0, 0, 0, 0, 14]) + bytes.fromhex("$SUITE".replace(":", ""))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
for k in range(bursts):
    t = time.monotonic()
    for i in range(burst):
        s.sendto(req, dst)
    if k + 1 < bursts:
        time.sleep(max(0, 1.2 - (time.monotonic() - t)))
answers = 0
s.settimeout(1.0)
try:
    while True:
        b, src = s.recvfrom(65536)
        answers += src == dst and b[:1] == b"\x11"
except socket.timeout:
    pass
print("answers=%d" % answers)
PY
window_ms=$(( (BURSTS - 1) * 1200 + 2000 ))
"$LAT" "$ROOT/var/run/ubus.sock" 0 "$window_ms" >"$ROUTERSIM_DIR/lat.out" 2>&1 &
lat_pid=$!
sleep 0.3 # status calls under way before the first burst
out=$("$RS" netns re -- python3 "$ROUTERSIM_DIR/bursts.py" "$BURST" "$BURSTS") || die "the bursts failed: $out"
wait "$lat_pid" || die "status calls failed: $(cat "$ROUTERSIM_DIR/lat.out")"
lat=$(cat "$ROUTERSIM_DIR/lat.out")
"$RS" exec cap -- ubus call korvex-discovery status >/dev/null || die "no status after the bursts"
full=$(count cap /var/log/mqtt-calls "\"mac\":\"$SUITE\",\"status\":2")
mqtt=$(count cap /var/log/mqtt-calls .)
cmds=$(count cap /var/log/platform-calls .)
echo "status during $BURSTS bursts of $BURST REQs for one node and 1.5 s after: $lat"
echo "the bursts cost: $full REQs handled in full, $mqtt cloud-sync calls, $cmds platform commands; $(printf '%s\n' "$out" | sed -n 's/^answers=//p') answers sent"
p50=$(field "$lat" p50) p99=$(field "$lat" p99) max=$(field "$lat" max) calls=$(field "$lat" calls)
[ -n "$p99" ] || die "no figures in: $lat"
readme "CAP status latency during $BURSTS bursts of $BURST REQs for one node, 1.2 s apart, and 1.5 s after (target p99 <= 100 ms)" \
	"p50 $p50 ms, p99 $p99 ms, max $max ms ($calls calls)"
readme "cost of those $BURSTS bursts ($((BURSTS * BURST)) REQs) on the CAP" \
	"$full REQs handled in full, $mqtt cloud-sync calls, $cmds platform commands"
