# shellcheck shell=bash
# Shared by the field tests that pair a CAP with an RE as tests/e2e/pair.sh
# does: the two routers, the RE's probe reports, the button and the end of a
# pairing. Source after tests/sim/lib.sh.

CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01

# pair_routers [RE_UP_ARGS...]: a CAP and an RE that is not initialised.
pair_routers() {
	up cap --mac $CAP_MAC
	up re --netmode whc_re --mac $RE_MAC "$@"
	CAP=$("$RS" root cap)
	RE=$("$RS" root re)
}

# probe_re: one probe report of the RE (node type 1) reaches the CAP.
probe_re() {
	"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re-ssid --model KX-RE \
		--mesh-ver 4 >/dev/null
}

# join_waits: the CAP's offer reached the RE, whose join holds its lock and
# waits for an answer the CAP does not give yet (no button: the RE is no
# node, its requests are dropped).
join_waits() {
	wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" 10 \
		"cap handed the driver an offer for the re"
	wait_for re /var/log/wifi-ops "\"op\":\"get_configs\".*\"cap\":\"$CAP_MAC\".*\"ok\":true" 10 \
		"re took the cap's offer"
	wait_for re /var/log/messages "Connectted to .* succeed, starting init_sync!" 10 \
		"re's join connected its backhaul and runs init sync"
	wait_for cap /var/log/messages "invalid node $RE_MAC" 20 \
		"cap dropped the re's request: no button yet"
}

# press_button: start_mesh on the CAP puts the RE on the driver's join list.
press_button() {
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null
	wait_for cap /var/log/wifi-ops "\"op\":\"set_suitmacs\".*\"action\":2.*\"$RE_MAC\"" 10 \
		"the button put the re on the driver's join list"
}

# pairing_completes: statuses connected, syncd, success at the cloud-sync
# stand-in, the RE applied the configuration and ends initialised, and both
# locks are released.
pairing_completes() {
	local st
	for st in 2 3 4; do
		wait_for cap /var/log/mqtt-calls "\"mac\":\"$RE_MAC\",\"status\":$st" 30 \
			"cap reported the re's status $st to cloud sync"
	done
	wait_for re /var/log/platform-calls '"/usr/sbin/vorlink.sh","re_init' 5 \
		"re applied the cap's configuration"
	wait_for re /var/log/messages "Connectted to .* succeed!" 10 "re's join worker ended initialised"
	check_eq "re is initialised" YES "$("$RS" exec re -- uci -q get quorvane.common.INITTED)"
	wait_for cap /var/log/platform-calls '"lumask","mesh_finish"' 5 "cap's pairing LED back to finished"
	check "cap's mesh lock released" absent "$CAP/var/run/brisd.lock"
	wait_for re /var/log/platform-calls '"lumask","mesh_finish"' 5 "re's pairing LED back to finished"
	check "re's mesh lock released" absent "$RE/var/run/brisd.lock"
	check "re's lock record removed" absent "$RE/var/run/korvex-discovery.lock-stamp"
}

# absent PATH: nothing at PATH, not even a link (tested without following it).
absent() {
	[ ! -e "$1" ] && [ ! -L "$1" ]
}

# lock_stamp ROOT: the stamp in a router's lock file (zero bytes dropped).
lock_stamp() {
	tr -d '\0' <"$1/var/run/brisd.lock" 2>/dev/null
}
