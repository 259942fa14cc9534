#!/usr/bin/env bash
# A burst of BURST (300) REQs for one listed node, sent at once from one host
# of the CAP's LAN (the second router's network namespace, to 192.168.77.1
# only), with one REQ for another node among them. Each node's REQ is handled
# in full (statuses, capture, LED, meshed script) once per fresh answer, not
# once per datagram: the burst costs a handful of cloud-sync calls and
# platform commands where it cost hundreds, the REQs inside the interval get
# one copy of the answer just sent per second at the burst's source, the
# other node is answered in full, the bus answers throughout, and the genuine
# RE's REQ from its own source gets the answer already sent.
. "$(dirname "$0")/lib.sh"
require_sim

BURST=${BURST:-300}
SUITE=02:00:00:00:5a:21
OTHER=02:00:00:00:0e:21
M=/var/log/messages
P=/var/log/platform-calls
Q=/var/log/mqtt-calls
status_of() { count cap $Q "^\\{\"mac\":\"$1\",\"status\":$2\\}\$"; }

up cap --no-daemon
set_answer cap ostrel/mesh_suites $'1\n'
set_answer cap tolvik/peer1.wl0 "$SUITE"$'\n'
check "the cap starts with one suite node" quiet rs_start cap
up re --netmode whc_re --no-daemon
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$OTHER\",\"locate\":\"Hall\"}"
# Debug lines count the REQs that were not handled in full.
quiet "$RS" exec cap -- ubus call korvex-discovery debug

# burst.py BURST: BURST datagrams from one socket, the REQs of the suite
# node, but the one at BURST/3 from a second socket for the other node. Then
# reads the answers until the other node's has come and a second has passed
# without one (at most 30 s). The answers are compared, never printed.
cat >"$ROUTERSIM_DIR/burst.py" <<PY
import select, socket, sys, time
burst = int(sys.argv[1])
dst = ("192.168.77.1", 5999)
def req(mac):
    return bytes([16, 0, 0, 0, 0, 0, 0, 14]) + bytes.fromhex(mac.replace(":", ""))
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for s in (a, b):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
for i in range(burst):
    if i == burst // 3:
        b.sendto(req("$OTHER"), dst)
    else:
        a.sendto(req("$SUITE"), dst)
got = {a: [], b: []}
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    r, _, _ = select.select([a, b], [], [], 1.0)
    if not r:
        if got[b]:
            break
        continue
    for s in r:
        data, src = s.recvfrom(65536)
        if src == dst and data[:1] == b"\x11":
            got[s].append(data)
print("suite_answers=%d" % len(got[a]))
print("suite_distinct=%d" % len(set(got[a])))
print("other_answers=%d" % len(got[b]))
PY
# The CAP's init-sync socket in /proc/net/udp: its receive queue (hex).
rx_queue() {
	"$RS" exec cap -- cat /proc/net/udp | awk '$2 ~ /:176F$/ { split($5, q, ":"); print q[2]; exit }'
}
val() { printf '%s\n' "$out" | sed -n "s/^$1=//p"; }

# --- status calls on the bus while the burst is handled -------------------------
LAT=$KORVEX_BUILD_DIR/bench/discovery/status_latency
lat_out=$ROUTERSIM_DIR/status.out
if [ -x "$LAT" ]; then
	"$LAT" "$("$RS" root cap)/var/run/ubus.sock" 0 3000 >"$lat_out" 2>&1 &
	lat_pid=$!
fi

fresh_logs cap
out=$("$RS" netns re -- python3 "$ROUTERSIM_DIR/burst.py" "$BURST")
check_eq "the other node's REQ inside the burst is answered, in full" 1 "$(val other_answers)"
wait_for cap $Q "^\\{\"mac\":\"$OTHER\",\"status\":3\\}\$" 10 "the other node is syncd"
check_eq "the CAP's receive queue is worked off" 00000000 "$(rx_queue)"
settle cap

full=$(status_of $SUITE 2)
kept=$(($(count cap $M "recv INIT_SYNC_MSG_REQ from $SUITE\$") + $(count cap $M "INIT_SYNC_MSG_REQ from $SUITE [0-9]+ ms after the last handled")))
cmds=$(wc -l <"$("$RS" root cap)$P")
mqtt=$(wc -l <"$("$RS" root cap)$Q")
echo "   burst: $BURST sent, $kept of the suite node's kept by the CAP's queue;" \
	"$full handled in full; $(val suite_answers) answers; $mqtt cloud-sync calls, $cmds platform commands"
# One full handling per second of the burst's handling; it lasts well under
# a second, so one is expected and four leave room for a loaded machine.
check "the suite node's REQs handled in full: 1 to 4 of $BURST" test "$full" -ge 1 -a "$full" -le 4
check_eq "as often as the node was reported syncd" "$full" "$(status_of $SUITE 3)"
check_eq "and as often as the configuration was read for it, plus the other node" \
	$((full + 1)) "$(count cap $P '^\["ostrel","init_sync"\]$')"
check "cloud-sync calls: two per full handling" test "$mqtt" -eq $((2 * (full + 1)))
check "platform commands: five per full handling" test "$cmds" -le $((5 * (full + 1)))
check "the suite node is answered, at most four times per full handling" \
	test "$(val suite_answers)" -ge 1 -a "$(val suite_answers)" -le $((4 * full))
check_eq "with the same bytes every time" 1 "$(val suite_distinct)"
check "the REQs beyond are dropped with a debug line" grep -Eq \
	"$(dlog daemon.debug "INIT_SYNC_MSG_REQ from $SUITE [0-9]+ ms after the last handled, answered enough, dropped\$")" \
	"$("$RS" root cap)$M"
check_eq "one REQ line per full handling at daemon.info" "$full" \
	"$(count cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_REQ from $SUITE\$")")"

if [ -n "${lat_pid:-}" ]; then
	wait "$lat_pid"
	echo "   status on the bus during the burst: $(cat "$lat_out")"
	check_match "the bus answered every status call during the burst" ' failed=0 ' "$(cat "$lat_out")"
fi
check "and answers status after it" quiet "$RS" exec cap -- ubus call korvex-discovery status

# --- the genuine RE's REQ, from its own source: the answer already sent --------
# The burst came from one socket; the RE asks from another, while the
# answer is fresh: it gets the same bytes at once, with none of the steps.
fresh_logs cap
out=$("$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 --type 16 --mac $SUITE --wait-answer 5)
check_match "the genuine REQ is answered" '^type=17 reserved=0 ' "$out"
settle cap
absent cap $P 'init_sync|meshed' "from the store: no capture, no meshed script"
absent cap $Q . "and no status report"
config_head=$("$RS" exec cap -- sh -c 'ostrel init_sync 2>/dev/null' | head -c 48)
check_not "the configuration text never reaches a log" grep -rqF -- "$config_head" "$("$RS" root cap)/var/log"

finish
