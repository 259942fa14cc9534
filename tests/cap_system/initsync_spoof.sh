#!/usr/bin/env bash
# The CAP's init-sync server against a LAN host that forges the messages of
# a joining RE, and against the copies a real link makes. All from the
# second router (192.168.77.2) to 192.168.77.1 only; floods bounded in count
# and time. The configuration text is compared, never printed.
#   - FINs for a listed node that was never answered: no success;
#   - one answer, then the RE's FIN five times and a late copy: success
#     reported once, one LED switch, the lock released once;
#   - a REQ after that success: the answer already sent, no status, no
#     command;
#   - REQs for a node forged from the RE's address with another port at
#     1,000/s: the genuine REQ is answered at its first attempt;
#   - an answer above the link's MTU: said, with its size and the MTU;
#   - a round-robin flood over 64 listed nodes: init-sync commands and
#     cloud-sync reports stay within the CAP's budget.
. "$(dirname "$0")/lib.sh"
require_sim

A=02:00:00:00:0e:41
F=02:00:00:00:0e:42
M=/var/log/messages
P=/var/log/platform-calls
Q=/var/log/mqtt-calls
hex() { echo "$1" | tr -d : | tr a-f A-F; }
status_of() { count cap $Q "^\\{\"mac\":\"$1\",\"status\":$2\\}\$"; }

up cap --no-daemon
CAP=$("$RS" root cap)
check "the cap starts" quiet rs_start cap
up re --netmode whc_re --no-daemon
client() { "$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 "$@"; }
add() { quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$1\",\"locate\":\"${2:-Hall}\"}"; }
quiet "$RS" exec cap -- ubus call korvex-discovery debug

# forge.py RATE SECONDS MAC...: REQs (type 16) or FINs (FIN=1 in the
# environment) round-robin over the MACs, RATE a second for SECONDS, from
# one socket; prints how many were sent and how many answers came back.
cat >"$ROUTERSIM_DIR/forge.py" <<'PY'
import os, socket, sys, time
rate, seconds, macs = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
kind = 18 if os.environ.get("FIN") else 16
dst = ("192.168.77.1", 5999)
msgs = [bytes([kind, 0, 0, 0, 0, 0, 0, 14]) + bytes.fromhex(m.replace(":", "")) for m in macs]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.setblocking(False)
sent = answers = 0
# Paced by the clock, RATE x SECONDS in all: a wake-up that comes late (a
# busy machine) sends what is due, and the last one sends the rest.
total = int(rate * seconds)
start = time.monotonic()
while True:
    now = time.monotonic() - start
    due = total if now >= seconds else min(total, int(now * rate) + 1)
    while sent < due:
        s.sendto(msgs[sent % len(msgs)], dst)
        sent += 1
    try:
        while True:
            data, src = s.recvfrom(65536)
            answers += src == dst and data[:1] == b"\x11"
    except BlockingIOError:
        pass
    if now >= seconds:
        break
    time.sleep(0.001)
print("sent=%d answers=%d" % (sent, answers))
PY
forge() { "$RS" netns re -- python3 "$ROUTERSIM_DIR/forge.py" "$@"; }
val() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# --- forged FINs before any answer ---------------------------------------------
add $A
fresh_logs cap
out=$(FIN=1 forge 100 1 $A)
check_eq "100 forged FINs sent" 100 "$(val "$out" sent)"
settle cap
check_eq "no success for a node never answered" 0 "$(status_of $A 4)"
absent cap $M 'recv INIT_SYNC_MSG_FIN' "no FIN taken"
absent cap $P '"mesh_finish"' "no LED switch"
check "each a debug line, the first few written" grep -Eq \
	"$(dlog daemon.debug "INIT_SYNC_MSG_FIN from $A with no answer sent to it in the last 160 s, ignored\$")" "$CAP$M"
check "and a notice that a flood is limited, naming its source" grep -Eq \
	"$(dlog daemon.notice 'init sync: limiting a flood on UDP 5999: FINs with no answer sent, ignored, from 192\.168\.77\.2:[0-9]+$')" "$CAP$M"

# --- one answer, the RE's FIN five times and a copy ----------------------------
# The server answers only a node offered to: the RE probes first.
offered cap $A
fresh_logs cap
out=$(client --type 16 --mac $A --wait-answer 5 --save /tmp/first)
check_match "the REQ is answered" '^type=17 reserved=0 ' "$out"
wait_for cap $Q "^\\{\"mac\":\"$A\",\"status\":3\\}\$" 5 "the node is syncd"
for i in 1 2 3 4 5 6; do client --type 18 --mac $A >/dev/null; done
wait_for cap $Q "^\\{\"mac\":\"$A\",\"status\":4\\}\$" 5 "success reported"
settle cap
check_eq "once, for six FINs" 1 "$(status_of $A 4)"
check_eq "one FIN taken" 1 "$(count cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_FIN from $A\$")")"
check_eq "the LED switched back once" 1 "$(count cap $P '^\["lumask","mesh_finish"\]$')"
check_eq "the mesh script hears success once" 1 "$(count cap $P "^\\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $A)\",\"success\"\\]\$")"
check "the repeats are debug lines" grep -Eq \
	"$(dlog daemon.debug "INIT_SYNC_MSG_FIN from $A for a node already at success, ignored\$")" "$CAP$M"
check "the lock is released" [ ! -e "$CAP/var/run/brisd.lock" ]

# --- a REQ after the success -----------------------------------------------------
fresh_logs cap
out=$(client --type 16 --mac $A --wait-answer 5 --save /tmp/late)
check_match "a late REQ is answered" '^type=17 reserved=0 ' "$out"
check "with the answer already sent" cmp -s "$("$RS" root re)/tmp/late" "$("$RS" root re)/tmp/first"
settle cap
absent cap $Q . "no status report"
absent cap $P . "no command: no capture, LED, script"
check "no lock taken" [ ! -e "$CAP/var/run/brisd.lock" ]

# --- a forger at 1,000/s from the RE's address, another port -----------------
add $F
offered cap $F
fresh_logs cap
forge 1000 3 $F >"$ROUTERSIM_DIR/forge.out" &
fpid=$!
wait_for cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_REQ from $F\$")" 5 "the forger's first REQ is handled"
out=$(client --type 16 --mac $F --wait-answer 5)
check_match "the genuine REQ is answered at its first attempt" '^type=17 reserved=0 ' "$out"
wait "$fpid"
fout=$(cat "$ROUTERSIM_DIR/forge.out")
echo "   forger: $fout; the node handled in full $(status_of $F 2) time(s)"
check "the forger's source got about one answer a second" test "$(val "$fout" answers)" -le 5
check "one full handling per fresh answer" test "$(status_of $F 2)" -le 2

# --- an answer above the link's MTU ----------------------------------------------
mtu=$("$RS" exec cap -- ip link show eth0 | sed -n "s/.* mtu \([0-9]*\) .*/\1/p")
python3 - "$CAP/etc/sim/ostrel/init_sync" "$mtu" <<'PY'
import sys
n = int(sys.argv[2]) + 100
open(sys.argv[1], "w").write('{"bsd":1,"pad":"' + "p" * (n - 18) + '"}')
PY
B=02:00:00:00:0e:43
add $B ""
offered cap $B
fresh_logs cap
out=$(client --type 16 --mac $B --wait-answer 5)
check_match "the large answer arrives here (fragments pass this link)" '^type=17 reserved=0 ' "$out"
size=$(($(printf '%s\n' "$out" | sed -n 's/.* len=\([0-9]*\) .*/\1/p') + 28))
wait_for cap $M "$(dlog daemon.warn "init sync answer to $B is $size bytes as an IP packet, above the egress MTU of $mtu: it goes out in IP fragments, which a link may drop\$")" 5 \
	"said with its size and the MTU"
check_not "the configuration text never reaches a log" grep -rqF -- 'pppppppppppppppp' "$CAP/var/log"

# --- a round-robin flood over 64 listed nodes -----------------------------------
macs=()
for i in $(seq 1 64); do
	m=$(printf '02:00:00:00:6a:%02x' "$i")
	macs+=("$m")
	add "$m" Den
done
# All offered to, with one key pair: the flood is of REQs the server may answer.
newkey flood 02:00:00:00:6a:01
before=$(count cap /var/log/wifi-ops '"op":"set_configs",.*"peer":"02:00:00:00:6a:')
for m in "${macs[@]}"; do
	mkdir -p "$AIR/$m" && cp "$AIR/02:00:00:00:6a:01/pubkey" "$AIR/$m/pubkey"
	"$RS" wifi cap probe --mac "$m" --rssi 60 --node-type 1 --ssid re-ssid --model KX-RE --mesh-ver 4 >/dev/null
done
check "the 64 nodes are handed offers" wait_until 30 more_than $((before + 63)) cap /var/log/wifi-ops \
	'"op":"set_configs",.*"peer":"02:00:00:00:6a:'
fresh_logs cap
T=4
out=$(forge 2000 $T "${macs[@]}")
settle cap
cmds=$(wc -l <"$CAP$P")
reps=$(wc -l <"$CAP$Q")
full=$(count cap $M 'recv INIT_SYNC_MSG_REQ from ')
echo "   flood over 64 nodes for $T s: $(val "$out" sent) REQs, $full handled in full," \
	"$cmds platform commands, $reps cloud-sync reports"
# Two at once, then one per 0.6 s: 2 + T / 0.6, and one the settle may let in.
max=$((2 + T * 10 / 6 + 1))
check "full handlings within the budget (<= $max)" test "$full" -ge 1 -a "$full" -le "$max"
check "at most 5 commands each" test "$cmds" -le $((5 * max))
check "at most 2 reports each" test "$reps" -le $((2 * max))
check "the bus still answers" quiet "$RS" exec cap -- ubus call korvex-discovery status

finish
