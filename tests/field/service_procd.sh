#!/usr/bin/env bash
# The daemon as the package runs it: the init script under the procd
# stand-in starts it from /etc/config/korvex-discovery; a changed setting
# and reload_config restart it with the new command line (a second later, as
# procd's trigger does); a write to the netmode's package that leaves the
# netmode alone does not; a killed daemon is started again after the
# package's respawn timeout; the pairing button's hotplug hook starts
# pairing; an unknown netmode stops it, which the router shows in its log and
# in procd's service list.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

D='korvex-discovery\[[0-9]+\]: '
PIDF=/var/run/sim/daemon.pid
up cap --init-script --ifname wl3
ROOT=$("$RS" root cap)
for f in /etc/init.d/korvex-discovery /etc/config/korvex-discovery /etc/hotplug.d/button/50-korvex-discovery; do
	check "package file $f installed" test -s "$ROOT$f"
done

# cmdline PID: the daemon's command line, words joined by blanks.
cmdline() { "$RS" exec cap -- cat "/proc/$1/cmdline" | tr '\0' ' ' | sed 's/ $//'; }
# uci_commit P.S.O=V: as an administrator changes a setting.
uci_commit() {
	"$RS" exec cap -- uci set "$1" && "$RS" exec cap -- uci commit "${1%%.*}" &&
		"$RS" exec cap -- reload_config
}

# registered: a reload that changes nothing returns once the daemon's
# object is on the bus (routersim's own wait).
registered() { "$RS" service cap reload >/dev/null; }
# service_list: procd's view of the service on the bus, as a router shows it.
service_list() { REPLY=$("$RS" exec cap -- ubus call service list '{"name":"korvex-discovery"}' 2>&1); }
INST='r["korvex-discovery"]["instances"]["instance1"]'
# listed_pid: the pid of the running instance procd lists, or nothing.
listed_pid() { service_list; reply_json "${INST}.get(\"pid\", \"\") if ${INST}[\"running\"] else \"\""; }
pid_other_than() { P=$(listed_pid); [[ $P =~ ^[0-9]+$ ]] && [ "$P" != "$1" ]; }
# new_daemon OLD: waits for procd to list a running daemon other than OLD
# (the reload runs a second after reload_config) and prints its pid.
new_daemon() {
	wait_until 20 pid_other_than "$1" || { bad "no new daemon after $1"; return 1; }
	echo "$P"
}
# reload_done N: procd has answered more than N reloads of an unchanged
# description ("Update instance"): the reload after a write has run.
updates() { grep -c 'daemon\.info procd: Update instance korvex-discovery::instance1$' "$ROOT/var/log/messages"; }
more_updates() { [ "$(updates)" -gt "$1" ]; }
reload_done() { check "the reload ran, the instance unchanged" wait_until 20 more_updates "$1"; }
# digest: KORVEX_CONFIG as the init script takes it, from the router's uci.
digest() { "$RS" exec cap -- sh -c 'uci -q show korvex-discovery | md5sum' | cut -d' ' -f1; }
# agents_listed N: the status reply lists N agents, asked at most 50 times
# (a driver event reaches the daemon's loop after the injector returns).
agents_listed() {
	local i
	for i in $(seq 50); do
		bus_call cap status
		[ "$(reply_json 'r["count"]')" = "$1" ] && return 0
		sleep 0.1
	done
	return 1
}

pid1=$(cat "$ROOT$PIDF")
check_eq "started with the configuration's arguments" \
	"/usr/sbin/korvex-discovery -m whc_cap -v 4 -i wl3" "$(cmdline "$pid1")"
check_log cap "daemon\.info korvex-discovery\[$pid1\]: support mesh_ver4, do korvex_mesh_init"
check_eq "the service is running" 0 "$("$RS" exec cap -- /etc/init.d/korvex-discovery running; echo $?)"
service_list
check_eq "service list: instance1 runs the daemon" "True $pid1 /usr/sbin/korvex-discovery" \
	"$(reply_json '" ".join(str(r["korvex-discovery"]["instances"]["instance1"][k]) for k in ("running", "pid")) + " " + r["korvex-discovery"]["instances"]["instance1"]["command"][0]')"
check_eq "service list: term_timeout, respawn and the digest of the options in env" \
	"5 3600/5/5 $(digest)" \
	"$(reply_json "' '.join([str(${INST}['term_timeout']), '/'.join(str(${INST}['respawn'][k]) for k in ('threshold', 'timeout', 'retry')), ${INST}['env']['KORVEX_CONFIG']])")"
check_eq "status: running" running "$("$RS" exec cap -- /etc/init.d/korvex-discovery status)"
REPLY=$("$RS" exec cap -- ubus call service list '{"name":"korvex-discovery","verbose":true}' 2>&1)
check_eq "verbose: the reload triggers as procd's nested arrays" \
	'[["config.change",["if",["eq","package","korvex-discovery"],["run_script","/etc/init.d/korvex-discovery","reload"]],1000],["config.change",["if",["eq","package","quorvane"],["run_script","/etc/init.d/korvex-discovery","reload"]],1000]]' \
	"$(reply_json 'json.dumps(r["korvex-discovery"]["triggers"], separators=(",", ":"))')"

# debug on: a restart with -d, and the daemon starts with debug set (the
# bus method toggles it off).
uci_commit korvex-discovery.main.debug=1
pid2=$(new_daemon "$pid1")
check_eq "the pid file follows procd's instance" "$pid2" "$(cat "$ROOT$PIDF")"
service_list
check_eq "the new instance carries the new digest" "$(digest)" "$(reply_json "${INST}['env']['KORVEX_CONFIG']")"
check_log cap "daemon\.info procd: config\.change of korvex-discovery: reloading korvex-discovery"
check_log cap "daemon\.info korvex-discovery\[$pid2\]: support mesh_ver4, do korvex_mesh_init"
check_eq "restarted with -d" "/usr/sbin/korvex-discovery -m whc_cap -v 4 -i wl3 -d" "$(cmdline "$pid2")"
registered
bus_call cap debug
check_eq "debug was on from the start" '{"debug":"disable"}' "$(echo "$REPLY" | tr -d ' \n\t')"

# A tunable changes no argument, yet the daemon reads it only at start.
uci_commit korvex-discovery.main.cmd_timeout=30
pid3=$(new_daemon "$pid2")
check "a tunable restarts it too" test -n "$pid3"
check_platform_call cap '^\["uci","-q","get","korvex-discovery\.main\.cmd_timeout"\]$'

# The netmode's package written without a change of the netmode (as an
# RE's join writes INITTED): the daemon keeps running.
n=$(updates)
uci_commit quorvane.common.INITTED=YES2
reload_done "$n"
check_eq "same daemon after an unrelated write to quorvane" "$pid3" "$(listed_pid)"

# A comment-only edit of the service's file changes no option: reload_config
# sees no change, and neither does a later reload for another package (a
# procd `file` parameter would restart the daemon then).
printf '# edited by hand\n' >>"$ROOT/etc/config/korvex-discovery"
"$RS" exec cap -- reload_config
check_eq "a comment-only edit restarts nothing" "$pid3" "$(cat "$ROOT$PIDF")"
n=$(updates)
uci_commit quorvane.common.INITTED=YES
check_log cap "daemon\.info procd: config\.change of quorvane: reloading korvex-discovery"
reload_done "$n"
check_eq "nor does a later reload after the comment" "$pid3" "$(listed_pid)"
check_eq "no second config.change of korvex-discovery for the comment" 2 \
	"$(grep -c 'procd: config\.change of korvex-discovery' "$ROOT/var/log/messages")"

# Mesh version 3: restart without mesh pairing.
uci_commit korvex-discovery.main.mesh_ver=3
pid4=$(new_daemon "$pid3")
check "a new daemon for mesh_ver 3" test -n "$pid4"
registered # the pid file is written at the fork, before the daemon runs
check_eq "restarted with -v 3" "/usr/sbin/korvex-discovery -m whc_cap -v 3 -i wl3 -d" "$(cmdline "$pid4")"

# The pairing button through the hotplug hook: a node-type-0 candidate on a
# CAP goes to brisd and into the scan file (MACs as ether_ntoa writes them). The release does nothing.
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:01 --rssi 60 --node-type 0 --ssid s --model m --mesh-ver 4
check "the candidate is listed" agents_listed 1
"$RS" exec cap -- env ACTION=released BUTTON=wps SEEN=0 hotplug-call button
check_eq "release: no pairing" 0 "$(count_platform_calls cap '"/usr/sbin/brisd"')"
"$RS" exec cap -- env ACTION=pressed BUTTON=reset hotplug-call button
check_eq "another button: no pairing" 0 "$(count_platform_calls cap '"/usr/sbin/brisd"')"
"$RS" exec cap -- env ACTION=pressed BUTTON=wps hotplug-call button
check_platform_call cap '^\["/usr/sbin/brisd","-m","1","-a","02:AA:BB:CC:DD:01","-l","default"\]$'
check_line "the scan file names the candidate" "$ROOT/var/run/scanrelist" \
	"{\"mac\":\"$(ether_ntoa 02:aa:bb:cc:dd:01)\",\"obssid\":\"$(ether_ntoa 00:00:00:00:00:00)\",\"mesh_ver\":4}"

# A killed daemon: procd shows its end, then starts it again after the
# package's respawn timeout.
"$RS" exec cap -- kill -KILL "$pid4"
killed_listed() { service_list; [ "$(reply_json "${INST}['running'], ${INST}.get('exit_code')")" = "(False, 137)" ]; }
check "procd lists the killed instance ended by SIGKILL" wait_until 10 killed_listed
check_log cap "daemon\.info procd: Instance korvex-discovery::instance1 exit with error code 9 after [0-9]+ seconds"
pid5=$(new_daemon "$pid4")
check_log cap "daemon\.info procd: Started instance korvex-discovery::instance1\[$pid5\]"
registered
bus_call cap debug
check_eq "the respawned daemon answers on the bus" 0 "$RC"

# An unknown netmode: the daemon is stopped and the service says why.
uci_commit quorvane.common.NETMODE=WHC_CAP
check_log cap "daemon\.err korvex-discovery: unknown netmode 'WHC_CAP' in quorvane\.common\.NETMODE, not starting"
in_router_alive() { "$RS" exec cap -- kill -0 "$1" 2>/dev/null; }
in_router_gone() { ! in_router_alive "$1"; }
check "the daemon is gone" wait_until 20 in_router_gone "$pid5"
check_eq "routersim stop: not running" "not running" "$("$RS" stop cap)"
# Where a router shows the refusal: the log line, and procd's service with
# no instance. The init script itself exits 0, as OpenWrt's rc.common does.
service_list
check_eq "service list: the service has no instance" "[]" \
	"$(reply_json 'sorted(r["korvex-discovery"].get("instances", {}))')"
check_eq "status: active with no instances" "active with no instances" \
	"$("$RS" exec cap -- /etc/init.d/korvex-discovery status)"
"$RS" exec cap -- /etc/init.d/korvex-discovery start
check_eq "a refused start exits 0, as on a router" 0 "$?"
check_eq "and says why in the log, once more" 2 \
	"$(grep -c "daemon\.err korvex-discovery: unknown netmode 'WHC_CAP' in quorvane\.common\.NETMODE, not starting" "$ROOT/var/log/messages")"
service_list
check_eq "still no instance" "[]" "$(reply_json 'sorted(r["korvex-discovery"].get("instances", {}))')"
# Back to a CAP: started again.
uci_commit quorvane.common.NETMODE=whc_cap
pid6=$(new_daemon "$pid5")
check "a daemon again" test -n "$pid6"
check_eq "service start again returns once registered" 0 "$("$RS" service cap start >/dev/null; echo $?)"
check_eq "service stop" 0 "$("$RS" service cap stop; echo $?)"
service_gone() { service_list; [ "$(echo "$REPLY" | tr -d ' \n\t')" = "{}" ]; }
check "a stopped service is gone from procd once its daemon ended" wait_until 20 service_gone
check_eq "stopped: not running" "not running" "$("$RS" stop cap)"
check_eq "status: inactive" inactive "$("$RS" exec cap -- /etc/init.d/korvex-discovery status)"

# Booted with a netmode the service refuses: `up` says so at once.
out=$("$RS" up odd --init-script --uci quorvane.common.NETMODE=whc 2>&1)
check_eq "up of a refused netmode fails" 1 "$?"
check_match "and says the init script started nothing" 'init\.d/korvex-discovery start started no daemon in odd' "$out"
check_match "with the service's line in the log tail" "daemon\.err korvex-discovery: unknown netmode 'whc' in quorvane\.common\.NETMODE, not starting" "$out"

# A router booted as before: the harness's daemon with the harness's
# arguments; the service refuses to start a second one, and starts its own
# once that one is stopped.
up plain --mesh-ver 3
PLAIN=$("$RS" root plain)
pp=$(cat "$PLAIN$PIDF")
check_eq "default boot: the harness's arguments" "/usr/sbin/korvex-discovery -m whc_cap -v 3 -i wl0" \
	"$("$RS" exec plain -- cat "/proc/$pp/cmdline" | tr '\0' ' ' | sed 's/ $//')"
check_eq "default boot: no service in procd's list" "{}" "$("$RS" exec plain -- ubus call service list | tr -d ' \n\t')"
"$RS" service plain start >/dev/null 2>&1
check_eq "service start refused while the harness's daemon runs" 2 "$?"
check_eq "harness daemon stopped" 0 "$("$RS" stop plain)"
check_eq "then the service starts it" 0 "$("$RS" service plain start >/dev/null; echo $?)"
pp=$(cat "$PLAIN$PIDF")
check_eq "with the configuration's arguments" "/usr/sbin/korvex-discovery -m whc_cap -v 4 -i wl0" \
	"$("$RS" exec plain -- cat "/proc/$pp/cmdline" | tr '\0' ' ' | sed 's/ $//')"
check_eq "routersim stop stops the service's daemon" 0 "$("$RS" stop plain)"
finish_with_logs
