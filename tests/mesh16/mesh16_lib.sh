# shellcheck shell=bash
# One CAP and sixteen REs in one simulation. Shared by the mesh16 system
# tests and bench/mesh16; source after tests/sim/lib.sh (or define RS, ok,
# bad, check and check_eq as it does).

CAP_MAC=02:00:00:00:0c:01
RE_COUNT=${RE_COUNT:-16}

# re_name I / re_mac I: the I-th RE (1-based).
re_name() { printf 're%02d\n' "$1"; }
re_mac() { printf '02:00:00:00:0e:%02x\n' "$1"; }
# re_rssi I: earlier REs are the stronger ones, so that a press that took a
# listed RE again would take an earlier one.
re_rssi() { echo $((90 - $1)); }

# mesh_up: the CAP, then the sixteen REs booted side by side. Ends the
# script when one does not boot.
mesh_up() {
	local i pids=() failed=0
	"$RS" up cap --mac $CAP_MAC || { echo "FAIL - routersim up cap"; exit 1; }
	for i in $(seq "$RE_COUNT"); do
		"$RS" up "$(re_name "$i")" --netmode whc_re --mac "$(re_mac "$i")" &
		pids+=($!)
	done
	for i in "${!pids[@]}"; do
		wait "${pids[$i]}" || { echo "FAIL - routersim up $(re_name $((i + 1)))"; failed=1; }
	done
	[ "$failed" = 0 ] || exit 1
	CAP=$("$RS" root cap)
	local sec
	sec=$("$RS" exec cap -- sh -c "uci show wireless | sed -n \"s/^\(wireless\.[^.]*\)\.ifname='wl0.1'\$/\1/p\" | head -1")
	CAP_SSID=$("$RS" exec cap -- uci -q get "$sec.ssid")
}

# probe I: one probe report of RE I (node type 1, not initialised) at the CAP.
probe() {
	"$RS" wifi cap probe --mac "$(re_mac "$1")" --rssi "$(re_rssi "$1")" --node-type 1 \
		--ssid "$(re_name "$1")-ssid" --model KX-RE --mesh-ver 4 >/dev/null
}

# probe_all: one probe report of every RE, all sent at the same moment.
probe_all() {
	local pids=() i p
	for i in $(seq "$RE_COUNT"); do
		probe "$i" &
		pids+=($!)
	done
	for p in "${pids[@]}"; do wait "$p"; done
}

# mwait ROUTER FILE ERE TIMEOUT: routersim wait, quiet. After one wait has
# failed the test has failed: the later ones wait a second at most, so that a
# broken pairing of sixteen REs does not take many minutes to report.
MESH_WAIT_FAILED=0
mwait() {
	local t=$4
	[ "$MESH_WAIT_FAILED" = 0 ] || t=1
	"$RS" wait "$1" "$2" "$3" --timeout "$t" >/dev/null && return 0
	MESH_WAIT_FAILED=1
	return 1
}

# offered I: the CAP handed the driver an offer for RE I, and RE I took it.
offered() {
	mwait cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$(re_mac "$1")\"" 10 &&
		mwait "$(re_name "$1")" /var/log/wifi-ops \
			"\"op\":\"get_configs\".*\"cap\":\"$CAP_MAC\".*\"ok\":true" 10
}

# all_silent: the CAP hears none of its candidates any more: the latest
# report of each is older than the 10 s within which a press prefers the
# candidates being heard (needs bus_call and reply_json of tests/sim/lib.sh).
all_silent() {
	bus_call cap status
	[ "$RC" = 0 ] && [ "$(reply_json 'len(r["agents"]) > 0 and all(r["current_uptime"] - a["latest_uptime"] > 10 for a in r["agents"])')" = True ] && return 0
	sleep 0.5 # a look is a bus call: twice a second is enough
	return 1
}

# press: the pairing button on the CAP.
press() {
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null
}

# added I: the driver's join list took RE I (an ADD naming it, accepted).
added() {
	mwait cap /var/log/wifi-ops "\"op\":\"set_suitmacs\".*\"action\":2,\"macs\":\[\"$(re_mac "$1")\"" 10 &&
		mwait cap /var/log/wifi-ops "\"op\":\"join_list\",\"ifname\":\"wl0\",\"ok\":true,.*\"$(re_mac "$1")\"" 10
}

# succeeded I [TIMEOUT]: the CAP reported success for RE I to cloud sync.
succeeded() {
	mwait cap /var/log/mqtt-calls "\"mac\":\"$(re_mac "$1")\",\"status\":4" "${2:-30}"
}

# status_count I ST: how many times the CAP reported status ST for RE I.
status_count() {
	grep -c "\"mac\":\"$(re_mac "$1")\",\"status\":$2[,}]" "$CAP/var/log/mqtt-calls"
}

# last_led ROOT: the last pairing LED command a router ran.
last_led() {
	grep -E '^\["lumask","(meshing|mesh_join|mesh_finish)"\]$' "$1/var/log/platform-calls" | tail -1
}

# mesh_all_paired WHAT: every RE initialised with the CAP's configuration,
# every status reported exactly once, no lock held, every LED finished.
mesh_all_paired() {
	local what=$1 i name root st bad_status="" bad_re="" bad_lock="" bad_led=""
	# A bus call is answered on the CAP's loop after the FIN handled before
	# it: its LED command and unlock are done by then.
	"$RS" exec cap -- ubus call korvex-discovery status >/dev/null
	for i in $(seq "$RE_COUNT"); do
		name=$(re_name "$i")
		root=$("$RS" root "$name")
		mwait "$name" /var/log/messages "Connectted to .* succeed!" 20 || bad_re+=" $name(join)"
		[ "$("$RS" exec "$name" -- uci -q get quorvane.common.INITTED)" = YES ] || bad_re+=" $name(initted)"
		grep -q '"/usr/sbin/vorlink.sh","re_init' "$root/var/log/platform-calls" || bad_re+=" $name(re_init)"
		# The backhaul it connected is the CAP's (the key is not printed).
		grep -Fq "[\"/usr/sbin/vorlink.sh\",\"re_connect\",\"$CAP_SSID\"," "$root/var/log/platform-calls" ||
			bad_re+=" $name(re_connect)"
		for st in 2 3 4; do
			[ "$(status_count "$i" $st)" = 1 ] || bad_status+=" $name:$st=$(status_count "$i" $st)"
		done
		mwait "$name" /var/log/platform-calls '"lumask","mesh_finish"' 10
		[ "$(last_led "$root")" = '["lumask","mesh_finish"]' ] || bad_led+=" $name"
		[ ! -e "$root/var/run/brisd.lock" ] || bad_lock+=" $name"
	done
	[ "$(last_led "$CAP")" = '["lumask","mesh_finish"]' ] || bad_led+=" cap"
	[ ! -e "$CAP/var/run/brisd.lock" ] || bad_lock+=" cap"
	check_eq "$what: every RE initialised with the CAP's configuration" "" "$bad_re"
	check_eq "$what: statuses connected, syncd, success reported once for each RE" "" "$bad_status"
	check_eq "$what: no status for another MAC" 0 \
		"$(grep -vcE "\"mac\":\"02:00:00:00:0e:(0[1-9a-f]|10)\"" "$CAP/var/log/mqtt-calls")"
	check_eq "$what: every pairing LED ends finished" "" "$bad_led"
	check_eq "$what: no mesh lock left held" "" "$bad_lock"
}

# no_sanitizer_reports: each daemon stopped so an ASan/UBSan build writes its
# report; none may carry one.
no_sanitizer_reports() {
	local r reports=""
	for r in cap $(for i in $(seq "$RE_COUNT"); do re_name "$i"; done); do
		"$RS" stop "$r" >/dev/null 2>&1
		grep -Eq 'runtime error:|Sanitizer' "$("$RS" root "$r")/var/log/daemon.out" && reports+=" $r"
	done
	check_eq "no sanitizer report in any daemon.out" "" "$reports"
}
