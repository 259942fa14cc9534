#!/usr/bin/env bash
# A burst of datagrams to the CAP's init-sync port from a LAN host costs only
# its own handling: afterwards a genuine REQ is answered and the server's
# receive queue is empty; the burst's lines are a few of each kind and a
# count. A datagram longer than the server's buffer is refused with its real
# length, also when its header gives the length that would have been kept
# (checked first, while its kind of line is still written). The burst is bounded (FLOOD datagrams, 20000) and
# goes only to the simulated LAN address of the CAP.
. "$(dirname "$0")/../cap_system/lib.sh"
require_sim

FLOOD=${FLOOD:-20000}
NODE=02:00:00:00:0e:01
NOBODY=02:00:00:00:99:99
M=/var/log/messages

up cap --no-daemon
"$RS" start cap >/dev/null || {
	echo "FAIL - the cap's daemon did not start"
	exit 1
}
up re --netmode whc_re --no-daemon
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$NODE\",\"locate\":\"Hall\"}"

# send.py MODE COUNT: datagrams from one host socket of the RE's LAN to the
# CAP's server. flood: COUNT junk datagrams (unknown MAC, wrong length,
# header-only, 300 bytes); oversize: one REQ of the node of 65507 bytes whose
# header says 256.
cat >"$ROUTERSIM_DIR/send.py" <<PY
import socket, sys
mode, count = sys.argv[1], int(sys.argv[2])
dst = ("192.168.77.1", 5999)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
def req(mac, length, size=14):
    b = bytes([16, 0, 0, 0]) + length.to_bytes(4, "big") + bytes.fromhex(mac.replace(":", ""))
    return b + bytes(size - len(b))
if mode == "flood":
    junk = [req("$NOBODY", 14), req("$NODE", 15), bytes([16, 0, 0, 0, 0, 0, 0, 8]),
            req("$NOBODY", 300, 300)]
    sent = 0
    for i in range(count):
        s.sendto(junk[i % len(junk)], dst)
        sent += 1
    print(sent)
else:
    print(s.sendto(req("$NODE", 256, 65507), dst))
PY
send() { "$RS" netns re -- python3 "$ROUTERSIM_DIR/send.py" "$@"; }
client() { "$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 "$@"; }
# The CAP's init-sync socket in /proc/net/udp: local port 176F, its receive
# queue in bytes (hex) as the fifth field's second half.
rx_queue() {
	"$RS" exec cap -- cat /proc/net/udp | awk '$2 ~ /:176F$/ { split($5, q, ":"); print q[2]; exit }'
}

# --- an oversize REQ whose header names the kept length ---------------------
fresh_logs cap
check_eq "a 65507-byte datagram was sent" 65507 "$(send oversize 1)"
wait_for cap $M "$(dlog daemon.err 'invalid msg len, recvd len: 65507, msg->len: 256$')" 10 \
	"refused with its real length at daemon.err"
absent cap $M 'recv INIT_SYNC_MSG_REQ' "and not taken as a REQ"
absent cap /var/log/platform-calls '"ostrel","init_sync"' "no configuration captured for it"

# --- the burst, then a genuine REQ ------------------------------------------
fresh_logs cap
check_eq "the burst was sent in full" "$FLOOD" "$(send flood "$FLOOD")"
out=$(client --type 16 --mac $NODE --wait-answer 10)
check_match "the genuine REQ after the burst is answered" '^type=17 reserved=0 ' "$out"
# Its log line comes after those of the junk ahead of it, so once it is
# written the junk count is complete.
wait_for cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_REQ from $NODE\$")" 10 "and logged"
# Datagrams are handled in order: all that the queue kept of the burst came
# before the REQ, so none is left.
check_eq "the server's receive queue is empty" 00000000 "$(rx_queue)"
# Their lines go through the log limit: the first few of each kind, then a
# count line once the kind has been quiet for a second.
wait_for cap $M 'more lines like "invalid node \.\.\." suppressed' 10 "the held-back unknown MACs are counted"
wait_for cap $M 'more lines like "invalid msg len, recvd len: \.\.\., msg->len: \.\.\." suppressed' 10 \
	"the held-back wrong lengths are counted"
written=$(count cap $M ': (invalid node|invalid msg len)')
handled=$((written + $(held cap $M 'invalid node ...') + $(held cap $M 'invalid msg len, recvd len: ..., msg->len: ...')))
check "at most 5 lines of each kind written" test "$written" -le 10
check "and a notice that a flood is limited, naming its source" grep -Eq \
	"$(dlog daemon.notice 'init sync: limiting a flood on UDP 5999: .*, from 192\.168\.77\.2:[0-9]+$')" \
	"$("$RS" root cap)$M"
echo "   burst: $FLOOD sent, $handled handled, $((FLOOD - handled)) dropped by a full receive queue"
check "junk is handled and logged, never more than was sent" \
	test "$handled" -gt 0 -a "$handled" -le "$FLOOD"
check_eq "no junk reached cloud sync as a status" 1 "$(count cap /var/log/mqtt-calls "\"mac\":\"$NODE\",\"status\":2")"

# --- a second REQ later is answered too: the server did not stall -----------
out=$(client --type 16 --mac $NODE --wait-answer 10)
check_match "a later REQ is answered as well" '^type=17 reserved=0 ' "$out"

finish
