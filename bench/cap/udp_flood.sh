#!/usr/bin/env bash
# A burst of $BURST (100000) junk datagrams to a CAP's init-sync port from a
# host of the simulated LAN (the second router's network namespace, to
# 192.168.77.1 only), then a genuine REQ for a suite node sent as an RE
# would: wait 5 s for the answer, pause 3 s, ask again. Prints the time from
# the last datagram of the burst to the answer (target: within one RE cycle,
# 5 s + 3 s), the REQs that took, and how many datagrams the CAP handled
# (its log lines for them) against those sent. Needs root (exit 77
# otherwise).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
BURST=${BURST:-100000}
SUITE=02:00:00:00:5a:01
M=/var/log/messages
bench_sim

"$RS" up cap --no-daemon >/dev/null || die "the CAP did not boot"
set_answer cap ostrel/mesh_suites $'1\n'
set_answer cap tolvik/peer1.wl0 "$SUITE"$'\n'
"$RS" start cap >/dev/null || die "the daemon did not start"
"$RS" up re --netmode whc_re --no-daemon >/dev/null || die "the second router did not boot"
: >"$("$RS" root cap)$M"

cat >"$ROUTERSIM_DIR/flood.py" <<PY
import socket, sys, time
burst = int(sys.argv[1])
dst = ("192.168.77.1", 5999)
def req(mac, length):
    return bytes([16, 0, 0, 0]) + length.to_bytes(4, "big") + bytes.fromhex(mac.replace(":", ""))
junk = [req("02:00:00:00:99:99", 14), req("$SUITE", 15)]
f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
t0 = time.monotonic()
for i in range(burst):
    f.sendto(junk[i & 1], dst)
t_end = time.monotonic()
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
reqs = 0
answer = None
for _ in range(4):
    c.sendto(req("$SUITE", 14), dst)
    reqs += 1
    c.settimeout(5)
    try:
        while True:
            b, src = c.recvfrom(65536)
            if src == dst and b[:1] == b"\x11":
                answer = time.monotonic()
                break
    except socket.timeout:
        time.sleep(3)
        continue
    break
print("burst_s=%.3f" % (t_end - t0))
print("reqs=%d" % reqs)
print("answer_ms=%s" % ("%.0f" % ((answer - t_end) * 1000) if answer else "none"))
PY
out=$("$RS" netns re -- python3 "$ROUTERSIM_DIR/flood.py" "$BURST") || {
	echo "FAIL - $out" | tail -n 3
	exit 1
}
val() { printf '%s\n' "$out" | sed -n "s/^$1=//p"; }
# Everything the queue kept of the burst came before the REQ, so by its
# answer the CAP has handled all of it; its log line, once written, comes
# after theirs.
"$RS" wait cap $M "recv INIT_SYNC_MSG_REQ from $SUITE" --timeout 10 >/dev/null ||
	echo "the REQ's log line did not arrive; the count below may be short"
# The lines go through the log limit: the first few of each kind, then a
# count line once the kind has been quiet for a second.
for k in 'invalid node' 'invalid msg len'; do
	"$RS" wait cap $M "more lines like \"$k" --timeout 10 >/dev/null ||
		echo "no count line for \"$k\"; the count below may be short"
done
handled=$(($(count cap $M ': (invalid node|invalid msg len)') + $(held cap $M 'invalid node ...') +
	$(held cap $M 'invalid msg len, recvd len: ..., msg->len: ...')))
echo "burst of $BURST datagrams sent in $(val burst_s) s"
echo "end of burst -> answer of a genuine REQ: $(val answer_ms) ms after $(val reqs) REQ(s) (target: within 8000 ms, one RE cycle)"
echo "datagrams handled by the CAP: $handled of $BURST sent ($((BURST - handled)) dropped by the kernel at a full receive queue)"
ans=$(val answer_ms)
[ "$ans" = none ] && fig="no answer to $(val reqs) REQ(s)" || fig="$ans ms after $(val reqs) REQ(s)"
readme "CAP: end of a burst of $BURST junk datagrams to the init-sync port -> answer of a genuine REQ" \
	"$fig (target: within 8000 ms, one RE cycle); $handled of $BURST handled"
[ "$ans" != none ]
