#!/usr/bin/env bash
# What a round-robin flood of REQs over 64 listed nodes costs the CAP: a
# second router sends REQs for the 64 nodes in turn at RATE (2000) a second
# for SECONDS (10), from one socket; the CAP's init-sync platform commands
# and cloud-sync reports are counted per second of the flood (targets: at
# most 10 commands and 4 reports a second). Needs root (exit 77 otherwise).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
RATE=${RATE:-2000}
SECONDS_=${SECONDS_:-10}
NODES=${NODES:-64}
bench_sim

"$RS" up cap --no-daemon >/dev/null || die "the CAP did not boot"
ROOT=$("$RS" root cap)
"$RS" start cap >/dev/null || die "the daemon did not start"
"$RS" up re --netmode whc_re --no-daemon >/dev/null || die "the second router did not boot"
macs=()
for ((i = 1; i <= NODES; i++)); do
	m=$(printf '02:00:00:00:6b:%02x' "$i")
	macs+=("$m")
	"$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$m\",\"locate\":\"Den\"}" >/dev/null ||
		die "add_node $m failed"
done
for f in messages platform-calls mqtt-calls; do : >"$ROOT/var/log/$f"; done

cat >"$ROUTERSIM_DIR/flood.py" <<'PY'
import socket, sys, time
rate, seconds, macs = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
dst = ("192.168.77.1", 5999)
msgs = [bytes([16, 0, 0, 0, 0, 0, 0, 14]) + bytes.fromhex(m.replace(":", "")) for m in macs]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent, start = 0, time.monotonic()
while time.monotonic() - start < seconds:
    while sent < int((time.monotonic() - start) * rate) + 1:
        s.sendto(msgs[sent % len(msgs)], dst)
        sent += 1
    time.sleep(0.001)
print("sent=%d" % sent)
PY
out=$("$RS" netns re -- python3 "$ROUTERSIM_DIR/flood.py" "$RATE" "$SECONDS_" "${macs[@]}") || die "the flood failed"
"$RS" exec cap -- ubus call korvex-discovery status >/dev/null || die "no status after the flood"
cmds=$(wc -l <"$ROOT/var/log/platform-calls")
reps=$(wc -l <"$ROOT/var/log/mqtt-calls")
full=$(count cap /var/log/messages 'recv INIT_SYNC_MSG_REQ from ')
c_s=$(awk -v n="$cmds" -v t="$SECONDS_" 'BEGIN { printf "%.1f", n / t }')
r_s=$(awk -v n="$reps" -v t="$SECONDS_" 'BEGIN { printf "%.1f", n / t }')
echo "round-robin flood over $NODES nodes, $(field "$out" sent) REQs in $SECONDS_ s: $full handled in full"
echo "init-sync platform commands: $cmds ($c_s/s, target <= 10/s); cloud-sync reports: $reps ($r_s/s, target <= 4/s)"
readme "CAP under a round-robin REQ flood over $NODES nodes at $RATE/s for $SECONDS_ s" \
	"$c_s platform commands/s, $r_s cloud-sync reports/s (targets <= 10, <= 4); $full handled in full"
