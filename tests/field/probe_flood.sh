#!/usr/bin/env bash
# A flood of distinct probing MACs into a CAP, a few hundred more than the
# agent list holds, while a genuine candidate keeps probing: the list stays
# at its bound, the candidate stays listed with its first report, status and
# relist still answer, the button pairs the candidate, and the daemon lives
# on. A second candidate that first probes while the list is full is pushed
# out before its second probe by a flood of a whole list; from that second
# probe on it stays too. The bound is the one the daemon was built with.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

D='korvex-discovery\[[0-9]+\]: '
BOUND=$(sed -n 's/^KORVEX_AGENT_LIST_MAX:[A-Z]*=//p' "$KORVEX_BUILD_DIR/CMakeCache.txt" 2>/dev/null)
BOUND=${BOUND:-2048}
FLOOD=$((BOUND + 300))
CHUNK=256
GENUINE=02:0a:00:1b:c0:01
LATE=02:0a:00:1b:c0:02

up cap --mac 02:00:00:00:0c:01
ROOT=$("$RS" root cap)
PID=$(cat "$ROOT/var/run/sim/daemon.pid")

genuine_probe() {
	"$RS" wifi cap probe --mac $GENUINE --rssi 70 --node-type 1 --ssid genuine --model KX \
		--mesh-ver 4
}
late_probe() {
	"$RS" wifi cap probe --mac $LATE --rssi 60 --node-type 1 --ssid late --model KX --mesh-ver 4
}
# The flood's MACs 02:fe:00:xx:xx:xx, each probing once; node type 0 (one
# LED command per new agent instead of a candidate's preparation) keeps the
# run short, and a weaker signal than the candidate's.
flood() {
	"$RS" wifi cap probe-flood --count "$2" --start "$1" --mac-prefix 02:fe:00 --rssi 45 \
		--node-type 0 --ssid flood --model fl --mesh-ver 4
}
# genuine_field NAME: a member of the candidate's table in the status reply.
genuine_field() {
	reply_json "[a['$1'] for a in r['agents'] if a['mac'] == '${GENUINE^^}']"
}

# The candidate probes before the flood starts and between its chunks.
check "candidate's first probe" genuine_probe
check "candidate's second probe" genuine_probe
bus_call cap status
check_eq "status before the flood" 0 "$RC"
FIRST=$(genuine_field first_uptime)
check_match "candidate listed before the flood" '^\[-?[0-9]+\]$' "$FIRST"

sent=0
flood_ok=1
while [ $sent -lt $FLOOD ]; do
	n=$((FLOOD - sent < CHUNK ? FLOOD - sent : CHUNK))
	flood $sent $n || flood_ok=0
	genuine_probe || flood_ok=0
	sent=$((sent + n))
done
# The late candidate: one probe, a whole list of new MACs, its second probe,
# a whole list again. Meanwhile another process's pairing holds the mesh
# lock, as during the pairing where the flood was first seen: no LED
# command per new agent, so the flood goes at the pace of the daemon's loop.
cut -d. -f1 /proc/uptime >"$ROOT/var/run/brisd.lock"
late_probe || flood_ok=0
flood $sent $((BOUND + 100)) || flood_ok=0
sent=$((sent + BOUND + 100))
bus_call cap status
check_eq "the late candidate was pushed out before its second probe" "[]" \
	"$(reply_json "[a for a in r['agents'] if a['mac'] == '${LATE^^}']")"
genuine_probe || flood_ok=0
# Read before the probe: the daemon's clock (sysinfo, rounded up) then
# stamps the probe at this second or later, however loaded the machine.
LATE_BACK=$(cut -d. -f1 /proc/uptime)
late_probe || flood_ok=0
flood $sent $((BOUND + 100)) || flood_ok=0
sent=$((sent + BOUND + 100))
genuine_probe || flood_ok=0
rm -f "$ROOT/var/run/brisd.lock"
FLOOD=$sent
check_eq "every flood probe and candidate probe delivered" 1 "$flood_ok"

bus_call cap status
check_eq "status during the flood: exit status" 0 "$RC"
check_eq "status: count is the bound" "$BOUND" "$(reply_json 'r["count"]')"
check_eq "status: as many agent tables as the count" "$BOUND" "$(reply_json 'len(r["agents"])')"
check_eq "status: the candidate keeps its first report" "$FIRST" "$(genuine_field first_uptime)"
check_eq "status: the candidate comes first (first-seen order)" "${GENUINE^^}" \
	"$(reply_json 'r["agents"][0]["mac"]')"
late_first=$(reply_json "[a['first_uptime'] for a in r['agents'] if a['mac'] == '${LATE^^}']")
check_match "status: from its second probe on the late candidate outlasts a whole list of new MACs" '^\[[0-9]+\]$' "$late_first"
check "status: the late candidate is first seen at its return" \
	[ "${late_first//[^0-9]/}" -ge "$LATE_BACK" ]
check_eq "status: the flood's first MAC made room" "[]" \
	"$(reply_json "[a for a in r['agents'] if a['mac'] == '02:FE:00:00:00:00']")"
last=$(printf '02:FE:00:%02X:%02X:%02X' $(((FLOOD - 1) >> 16)) $((((FLOOD - 1) >> 8) & 255)) \
	$(((FLOOD - 1) & 255)))
check_eq "status: the flood's last MAC is listed" 1 \
	"$(reply_json "len([a for a in r['agents'] if a['mac'] == '$last'])")"

bus_call cap relist
check_eq "relist during the flood: exit status" 0 "$RC"
check_eq "relist: the candidates alone (the flood is node type 0)" "['${GENUINE^^}', '${LATE^^}']" \
	"$(reply_json '[a["mac"] for a in r["relist"]]')"

check_eq "one 'list full' line" 1 \
	"$(grep -cE "daemon\.info ${D}Agent list full at $BOUND agents: new agents replace the least recently heard$" \
		"$ROOT/var/log/messages")"
check_eq "no bus reply failed" 0 "$(grep -cE "daemon\.err ${D}(status|relist): " "$ROOT/var/log/messages")"

# The button: the strongest recent candidate is the genuine one.
bus_call cap start_mesh
check_eq "start_mesh: exit status" 0 "$RC"
check_line "start_mesh puts the candidate on the driver's join list" "$ROOT/var/log/wifi-ops" \
	"{\"op\":\"set_suitmacs\",\"ifname\":\"wl0\",\"action\":2,\"macs\":[\"$GENUINE\"]}"
check "button statistics line" grep -qF mesh.re.conn.type=button:1 "$ROOT/var/log/daemon.out"

check "the daemon is still the one that started" \
	[ "$(cat "$ROOT/var/run/sim/daemon.pid")" = "$PID" ] && ! gone "$PID"
check_eq "daemon ends with status 0" 0 "$("$RS" stop cap)"
check_not "no sanitizer report" grep -qE 'Sanitizer|runtime error:' "$ROOT/var/log/daemon.out"
finish_with_logs
