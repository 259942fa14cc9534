#!/usr/bin/env bash
# The CAP's init-sync server on 192.168.77.1:5999, asked from a second
# router (192.168.77.2) with korvex-initsync-client: answers, lengths,
# nodes by MAC and by second address, location labels, FIN, the cloud-sync
# statuses, and a cloud sync that fails and recovers. The configuration text
# is compared as files, never printed.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:09
SUITE=02:00:00:00:5a:01
SUITE_OB=02:00:00:00:5a:11
TEMP=02:00:00:00:0e:01
TEMP2=02:00:00:00:0e:02
TEMP3=02:00:00:00:0e:03
TEMP3_OB=02:00:00:00:0e:13
NOBODY=02:00:00:00:99:99
hex() { echo "$1" | tr -d : | tr a-f A-F; }
M=/var/log/messages
P=/var/log/platform-calls
Q=/var/log/mqtt-calls

up cap --mac $CAP_MAC --no-daemon
CAP=$("$RS" root cap)
set_answer cap ostrel/mesh_suites $'1\n'
set_answer cap tolvik/peer1.wl0 "$SUITE"$'\n'
set_answer cap tolvik/peer1.wl2 "$SUITE_OB"$'\n'
check "the cap starts with one suite node" quiet rs_start cap
up re --netmode whc_re --mac $RE_MAC --no-daemon
RE=$("$RS" root re)

# --- addresses on the shared LAN -------------------------------------------
check_eq "the cap's LAN address in UCI" 192.168.77.1 "$("$RS" exec cap -- uci -q get network.lan.ipaddr)"
check_match "and on its link" 'inet 192\.168\.77\.1/' "$("$RS" exec cap -- ip -4 addr show eth0)"
check_match "the second router gets .2" 'inet 192\.168\.77\.2/' "$("$RS" exec re -- ip -4 addr show eth0)"
check_eq "in its UCI too" 192.168.77.2 "$("$RS" exec re -- uci -q get network.lan.ipaddr)"

client() { "$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 "$@"; }
# The text the server sends for a node without a label: the tool's output,
# one trailing newline removed as the capture does.
expected_text() {
	"$RS" exec cap -- sh -c 'ostrel init_sync 2>/dev/null' >"$ROUTERSIM_DIR/expect.raw"
	python3 - "$ROUTERSIM_DIR/expect.raw" "$ROUTERSIM_DIR/expect" <<'PY'
import sys
b = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b[:-1] if b.endswith(b"\n") else b)
PY
}
# label_check SAVED LABEL: the answer is the tool's JSON with "locale" as its
# last member; prints ok or what differs (member names only).
label_check() {
	python3 - "$ROUTERSIM_DIR/expect" "$1" "$2" <<'PY'
import json, sys
want = json.load(open(sys.argv[1]))
got = json.load(open(sys.argv[2]))
keys = list(got)
if keys[-1:] != ["locale"]:
    print("last member is not locale")
elif got["locale"] != sys.argv[3]:
    print("wrong locale")
else:
    want["locale"] = sys.argv[3]
    diff = sorted(k for k in set(want) | set(got) if want.get(k) != got.get(k))
    print("ok" if not diff else "members differ: " + ",".join(diff))
PY
}
expected_text
N=$(stat -c %s "$ROUTERSIM_DIR/expect")
check "the tool prints a configuration" [ "$N" -gt 0 ]

# --- a REQ from a suite node (empty label): the tool's text byte for byte --
fresh_logs cap
out=$(client --type 16 --mac $SUITE --wait-answer 5 --save /tmp/a1)
check_match "a REQ of exactly 14 bytes" '^sent=14$' "$out"
check_match "answered: type 17, len = 8 + text" "^type=17 reserved=0 len=$((N + 8)) recvd=$((N + 8)) payload_len=$N\$" "$out"
check "the text is the tool's answer byte for byte" cmp -s "$RE/tmp/a1" "$ROUTERSIM_DIR/expect"
wait_for cap $P '^\["/usr/sbin/vorlink.sh","meshed"\]$' 5 "the meshed script runs after the answer"
check "statuses connected then syncd to cloud sync" in_order cap $Q \
	"^\\{\"mac\":\"$SUITE\",\"status\":2\\}\$" "^\\{\"mac\":\"$SUITE\",\"status\":3\\}\$"
check "the mesh script: connected, LED meshing, syncd, meshed" in_order cap $P \
	"^\\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $SUITE)\",\"connected\"\\]\$" \
	'^\["ostrel","init_sync"\]$' '^\["lumask","meshing"\]$' \
	"^\\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $SUITE)\",\"syncd\"\\]\$" \
	'^\["/usr/sbin/vorlink.sh","meshed"\]$'
check "REQ logged at daemon.info" grep -Eq "$(dlog daemon.info "recv INIT_SYNC_MSG_REQ from $SUITE\$")" "$CAP$M"
check "a suite node's connection counted at local1.info" grep -Eq \
	"$(dlog local1.info 'mesh.re.conn.type=wireless:1')" "$CAP$M"
check_eq "the mesh lock is taken: 32 bytes" 32 "$(stat -c %s "$CAP/var/run/brisd.lock" 2>/dev/null)"
check_not "the configuration text never reaches a log" grep -rqF -- "$(head -c 48 "$ROUTERSIM_DIR/expect")" "$CAP/var/log"

# --- a node added with a label: "locale" appended as the last member --------
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$TEMP\",\"locate\":\"Kitchen\"}"
out=$(client --type 16 --mac $TEMP --wait-answer 5 --save /tmp/a3)
check_match "the labelled node is answered" '^type=17 reserved=0 ' "$out"
check_eq "its text is the tool's JSON with locale Kitchen last" ok "$(label_check "$RE/tmp/a3" Kitchen)"
plen=$(stat -c %s "$RE/tmp/a3")
check_match "len = 8 + the re-serialised text" "len=$((plen + 8)) recvd=$((plen + 8)) payload_len=$plen\$" "$out"
wait_for cap $Q "^\\{\"mac\":\"$TEMP\",\"status\":3\\}\$" 5 "the labelled node is syncd"
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$TEMP2\",\"locate\":\"\"}"
client --type 16 --mac $TEMP2 --wait-answer 5 --save /tmp/a4 >/dev/null
check_eq "add_node's empty label is stored as default, and sent" ok "$(label_check "$RE/tmp/a4" default)"
wait_for cap $Q "^\\{\"mac\":\"$TEMP2\",\"status\":3\\}\$" 5 "the second node is syncd"

# --- malformed and unknown ---------------------------------------------------
before=$(count cap $Q .)
out=$(client --type 16 --mac $SUITE --len 15 --wait-answer 1)
check_eq "len 15: no answer" 1 $?
wait_for cap $M "$(dlog daemon.err 'invalid msg len, recvd len: 14, msg->len: 15$')" 5 "len 15: the length log"
out=$(client --type 16 --mac $SUITE --le --wait-answer 1)
check_eq "little-endian len: no answer" 1 $?
wait_for cap $M "$(dlog daemon.err "invalid msg len, recvd len: 14, msg->len: $((14 << 24))\$")" 5 \
	"little-endian len: the decoded len in the log"
out=$(client --raw 100000000000000e02000000 --wait-answer 1)
check_eq "a 12-byte datagram saying 14 (raw): no answer" 1 $?
wait_for cap $M "$(dlog daemon.err 'invalid msg len, recvd len: 12, msg->len: 14$')" 5 "a short datagram fails the length check"
long=$(printf '1000000000000120%s' "$(hex $SUITE)")$(printf '00%.0s' $(seq 274))
out=$(client --raw "$long" --wait-answer 1)
check_eq "a 288-byte REQ: no answer" 1 $?
wait_for cap $M "$(dlog daemon.err 'invalid msg len, recvd len: 288, msg->len: 288$')" 5 \
	"a datagram over 256 bytes is refused with its real length"
out=$(client --type 16 --mac $NOBODY --wait-answer 1)
check_eq "unknown MAC: no answer" 1 $?
wait_for cap $M "$(dlog daemon.err "invalid node $NOBODY\$")" 5 "unknown MAC: invalid node"
out=$(client --type 17 --mac $SUITE --wait-answer 1)
check_eq "type 17 to the server: no answer" 1 $?
wait_for cap $M "$(dlog daemon.info "unsupport msg type 17 from $SUITE\$")" 5 "type 17: unsupport msg type at daemon.info"
settle cap
check_eq "none of these reached cloud sync" "$before" "$(count cap $Q .)"

# --- the node's second address as the MAC ------------------------------------
# A node not answered yet: the suite node's answer is still fresh, so a REQ
# for it now would get that answer again without a status.
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$TEMP3\",\"locate\":\"Den\",\"obssid\":\"$TEMP3_OB\"}"
out=$(client --type 16 --mac $TEMP3_OB --wait-answer 5 --save /tmp/a2)
check_match "a REQ carrying the obssid is answered" "^type=17 reserved=0 " "$out"
wait_for cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_REQ from $TEMP3\$")" 1 "logged with the node's own MAC"
wait_for cap $Q "^\\{\"mac\":\"$TEMP3\",\"status\":3\\}\$" 5 "handled to its end"
check_eq "statuses reported for the node's own MAC" 1 "$(count cap $Q "^\\{\"mac\":\"$TEMP3\",\"status\":2\\}\$")"
absent cap $Q "$TEMP3_OB" "nothing reported for the second address"

# The suite REQ and add_node's own counts; a temporary node's REQ adds none.
check_eq "wireless connections counted: suite REQs and add_node only" 4 \
	"$(count cap $M "$(dlog local1.info 'mesh.re.conn.type=wireless:1')")"

# --- FIN while other nodes are syncd ---------------------------------------
fresh_logs cap
client --type 18 --mac $TEMP >/dev/null
wait_for cap $Q "^\\{\"mac\":\"$TEMP\",\"status\":4\\}\$" 5 "FIN: success reported"
wait_for cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_FIN from $TEMP\$")" 5 "FIN logged"
check_line "the mesh script hears success" "$CAP$P" "[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $TEMP)\",\"success\"]"
settle cap
# These nodes were added by add_node, not handed a configuration: no pairing
# start was recorded, so there is no duration to count.
absent cap $M 'mesh.re.conn.duration' "no pairing start recorded: no duration line"
absent cap $P '"mesh_finish"' "others still syncd: the LED is left"
check "and the lock is kept" [ -e "$CAP/var/run/brisd.lock" ]
out=$(client --type 18 --mac $TEMP --wait-answer 1)
check_eq "a FIN is never answered" 1 $?
client --type 18 --mac $TEMP2 >/dev/null
wait_for cap $Q "^\\{\"mac\":\"$TEMP2\",\"status\":4\\}\$" 5 "second FIN: success"
client --type 18 --mac $TEMP3 >/dev/null
wait_for cap $Q "^\\{\"mac\":\"$TEMP3\",\"status\":4\\}\$" 5 "third FIN: success"
absent cap $P '"mesh_finish"' "the suite node still syncd: the LED is left"
client --type 18 --mac $SUITE >/dev/null
wait_for cap $P '^\["lumask","mesh_finish"\]$' 5 "the last FIN switches the LED back"
check "and releases the lock" [ ! -e "$CAP/var/run/brisd.lock" ]

# --- an empty tool answer ------------------------------------------------------
# A node that has just succeeded would get the answer already sent; add_node
# starts its pairing anew.
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$TEMP2\",\"locate\":\"\"}"
set_answer cap ostrel/init_sync ""
out=$(client --type 16 --mac $TEMP2 --wait-answer 5)
check_match "an empty configuration: an 8-byte answer" '^type=17 reserved=0 len=8 recvd=8 payload_len=0$' "$out"
rm -f "$CAP/etc/sim/ostrel/init_sync"
wait_for cap $P '"meshed"\]$' 5 "handled to its end"

# --- cloud sync answering an error, then recovering ---------------------------
# The suite node has just succeeded too: add_node (label default) starts anew.
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$SUITE\",\"locate\":\"\"}"
fresh_logs cap
set_answer cap mqtt/status 9
out=$(client --type 16 --mac $SUITE --wait-answer 2)
check_eq "no answer while cloud sync fails" 1 $?
wait_for cap $M "$(dlog daemon.err "ubus call qv_info_sync_mqtt re_status '\\{\"mac\":\"$SUITE\", \"status\":2\\}', failed!!")" 5 \
	"the failed report at daemon.err"
check_line "cloud sync was asked" "$CAP$Q" "{\"mac\":\"$SUITE\",\"status\":2}"
absent cap $P 'init_sync|meshed' "no capture, no meshed script"
rm -f "$CAP/etc/sim/mqtt/status"
out=$(client --type 16 --mac $SUITE --wait-answer 5 --save /tmp/a5)
check_match "the retried REQ is answered" "^type=17 reserved=0 " "$out"
check_eq "with the tool's text and add_node's label" ok "$(label_check "$RE/tmp/a5" default)"
wait_for cap $Q "^\\{\"mac\":\"$SUITE\",\"status\":3\\}\$" 5 "and syncd reported"

finish
