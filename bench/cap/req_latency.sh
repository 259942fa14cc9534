#!/usr/bin/env bash
# Init-sync REQ round trip on a CAP in a simulated router with ROUNDS (30)
# listed nodes: a second router sends one REQ for each node to
# 192.168.77.1:5999, one after the other and 650 ms apart (the CAP's budget
# of full handlings has a turn every 600 ms), so that every REQ is handled
# in full: the connected report (mesh script and a cloud-sync bus call), the
# capture of `ostrel init_sync`, the lock, the LED command, then the answer.
# 30 ms after each answer (once the CAP has finished that handling) the same
# node asks again from another socket: that REQ gets the stored answer.
# Prints the median and p99 of both, from sendto to the answer. Needs root
# (exit 77 otherwise).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
ROUNDS=${ROUNDS:-30}
bench_sim

"$RS" up cap --no-daemon >/dev/null || die "the CAP did not boot"
"$RS" start cap >/dev/null || die "the daemon did not start"
"$RS" up re --netmode whc_re --no-daemon >/dev/null || die "the second router did not boot"
for i in $(seq 1 "$ROUNDS"); do
	"$RS" exec cap -- ubus call korvex-discovery add_node \
		"{\"mac\":\"$(printf '02:00:00:00:5a:%02x' "$i")\",\"locate\":\"Den\"}" >/dev/null ||
		die "add_node failed"
done

cat >"$ROUTERSIM_DIR/rtt.py" <<'PY'
import socket, sys, time
rounds = int(sys.argv[1])
dst = ("192.168.77.1", 5999)
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for s in socks:
    s.settimeout(5)
def exchange(mac, s):
    msg = bytes([16, 0, 0, 0, 0, 0, 0, 14]) + bytes([2, 0, 0, 0, 0x5a, mac])
    t0 = time.monotonic()
    s.sendto(msg, dst)
    while True:
        b, src = s.recvfrom(65536)
        if src == dst and b[:1] == b"\x11":
            return (time.monotonic() - t0) * 1e6
full, inside = [], []
for r in range(rounds):
    t = time.monotonic()
    node = r + 1
    full.append(exchange(node, socks[0]))
    # The CAP finishes that handling after its answer (syncd, meshed script).
    time.sleep(0.03)
    inside.append(exchange(node, socks[1]))
    time.sleep(max(0, 0.65 - (time.monotonic() - t)))
def pct(v, p):
    v = sorted(v)
    return int(v[min(len(v) - 1, max(0, -(-len(v) * p // 100) - 1))])
for name, v in (("full", full), ("inside", inside)):
    print("%s rounds=%d median_us=%d p99_us=%d max_us=%d" % (name, len(v), pct(v, 50), pct(v, 99), int(max(v))))
PY
out=$("$RS" netns re -- python3 "$ROUTERSIM_DIR/rtt.py" "$ROUNDS") || {
	echo "FAIL - $out" | tail -n 3
	exit 1
}
printf '%s\n' "$out"
fig() {
	local line
	line=$(printf '%s\n' "$out" | grep "^$1 ")
	local m p
	m=$(field "$line" median_us) p=$(field "$line" p99_us)
	[ -n "$m" ] && [ -n "$p" ] || die "no figures in: $out"
	echo "median $(us_ms "$m") ms, p99 $(us_ms "$p") ms"
}
full=$(fig full) inside=$(fig inside)
# Every REQ of the first kind must have been handled in full.
kept=$(count cap /var/log/mqtt-calls '"status":2')
echo "connected reports: $kept for $ROUNDS REQs handled in full"
[ "$kept" -ge "$ROUNDS" ] || die "only $kept of $ROUNDS REQs were handled in full"
readme "init-sync REQ -> RESP round trip on a CAP, handled in full ($ROUNDS listed nodes, one REQ each, 650 ms apart)" "$full"
readme "init-sync REQ -> RESP round trip from another source while the node's answer is fresh (the stored answer)" "$inside"
