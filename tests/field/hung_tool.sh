#!/usr/bin/env bash
# A platform tool that hangs on a CAP whose command limit is 2 s: the mesh
# script sleeps on every subcommand of the init-sync path. Each call is
# stopped at the limit with one line at daemon.err naming the script and its
# subcommand only, the REQ is still answered, the bus stays responsive, a
# FIN is handled, no tool process is left behind, and once the tool answers
# again a REQ goes through untouched.
# ctest: slow
. "$(dirname "$0")/../cap_system/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:31
NODE=02:00:00:00:0e:31
hex() { echo "$1" | tr -d : | tr a-f A-F; }
M=/var/log/messages
P=/var/log/platform-calls
Q=/var/log/mqtt-calls
stopped() { dlog daemon.err "command '/usr/sbin/vorlink\\.sh $1' timed out after 2 s, stopped\$"; }

# no_hung ROUTER: no process of the mesh script or its sleep is left (zombies
# count as gone). A group's SIGKILL lands asynchronously: a bounded wait.
no_hung() {
	local left _
	for _ in $(seq 50); do
		# shellcheck disable=SC2016 # expanded by the router's shell
		left=$("$RS" exec "$1" -- sh -c '
			for d in /proc/[0-9]*; do
				[ "$(cut -d" " -f3 "$d/stat" 2>/dev/null)" = Z ] && continue
				tr "\0" " " <"$d/cmdline" 2>/dev/null && echo
			done' | grep -E 'vorlink\.sh|sleep 97')
		[ -z "$left" ] && return 0
		sleep 0.2
	done
	echo "   left: $left"
	return 1
}

up cap --mac $CAP_MAC --uci korvex-discovery.main.cmd_timeout=2
up re --netmode whc_re --no-daemon # the RE side of the exchange: the test client
check_eq "the limit is a UCI option of a package the router did not have" 2 \
	"$("$RS" exec cap -- uci -q get korvex-discovery.main.cmd_timeout)"
check_line "the daemon read it at start" "$("$RS" root cap)$P" '["uci","-q","get","korvex-discovery.main.cmd_timeout"]'
absent cap $M 'korvex-discovery\.main\.cmd_timeout' "a valid limit is not logged"

client() { "$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 "$@"; }
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$NODE\",\"locate\":\"\"}"

# --- the mesh script hangs on every subcommand of the REQ path ---------------
set_answer cap vorlink/mesh_status.sleep 97
set_answer cap vorlink/meshed.sleep 97
fresh_logs cap
out=$(client --type 16 --mac $NODE --wait-answer 30 --save /tmp/a1)
check_match "the REQ is answered though the mesh script hangs" '^type=17 reserved=0 ' "$out"
wait_for cap $M "$(stopped meshed)" 30 "the meshed call is stopped at 2 s"
check_eq "both status reports of the REQ were stopped" 2 "$(count cap $M "$(stopped mesh_status)")"
check_eq "one line per stopped call, no other failure" 3 "$(count cap $M 'daemon\.err .*timed out')"
absent cap $M "$(hex $NODE)" "the lines carry no arguments of the command"
check_match "the status reports still reached cloud sync" "^\\{\"mac\":\"$NODE\",\"status\":3\\}\$" \
	"$(cat "$("$RS" root cap)$Q")"
check "the bus answers status afterwards" quiet "$RS" exec cap -- ubus call korvex-discovery status
check "no mesh script process is left in the router" no_hung cap

# --- a FIN while the script still hangs ----------------------------------------
client --type 18 --mac $NODE >/dev/null
wait_for cap $Q "^\\{\"mac\":\"$NODE\",\"status\":4\\}\$" 30 "the FIN is handled: success reported"
wait_for cap $M "$(dlog daemon.info "recv INIT_SYNC_MSG_FIN from $NODE\$")" 5 "and logged"
check_eq "its status report was stopped too" 3 "$(count cap $M "$(stopped mesh_status)")"
check "still no mesh script process left" no_hung cap

# --- the tool answers again: a genuine REQ goes through -------------------------
rm -f "$("$RS" root cap)/etc/sim/vorlink/"*.sleep
# The node has just succeeded: add_node starts a new pairing (a REQ now would
# get the answer already sent).
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$NODE\",\"locate\":\"\"}"
fresh_logs cap
out=$(client --type 16 --mac $NODE --wait-answer 10 --save /tmp/a2)
check_match "a genuine REQ is answered" '^type=17 reserved=0 ' "$out"
check "with the configuration text" [ -s "$("$RS" root re)/tmp/a2" ]
wait_for cap $P '^\["/usr/sbin/vorlink.sh","meshed"\]$' 10 "the meshed script runs"
check "connected, syncd and meshed in order" in_order cap $P \
	"^\\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $NODE)\",\"connected\"\\]\$" \
	"^\\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $NODE)\",\"syncd\"\\]\$" \
	'^\["/usr/sbin/vorlink.sh","meshed"\]$'
settle cap
absent cap $M 'timed out' "nothing is stopped once the tool answers"
finish
