# shellcheck shell=bash
# Shared by tests/field/button_burst.sh and bench/button/press_bench.sh:
# ten new REs on a CAP and a burst of presses of the pairing button. Needs
# RS (sim/routersim).

# button_res ROUTER: REs 02:0b:00:00:00:01..0a reported over the bus, the
# later the stronger (RSSI 41..50); fails on the first report refused.
button_res() {
	local i
	for i in $(seq 10); do
		"$RS" exec "$1" -- ubus call korvex-discovery update_agent \
			"$(printf '{"mac":"02:0B:00:00:00:%02X","rssi":%d,"node_type":1,"ssid":"s%d","model":"KX","mesh_ver":4,"need_sync":1}' "$i" $((40 + i)) "$i")" ||
			return 1
	done
}

# button_burst ROUTER N: N start_mesh calls at once inside the router, from
# as many `ubus call` processes, each appending "press <exit status>" to
# /tmp/answers once answered; returns when all are. The time limit only
# bounds a daemon that never answers.
button_burst() {
	"$RS" exec "$1" -- sh -c "i=0
while [ \$i -lt $2 ]; do
	i=\$((i + 1))
	( ubus -t 120 call korvex-discovery start_mesh >/dev/null 2>&1; echo \"press \$?\" >>/tmp/answers ) &
done
wait"
}
