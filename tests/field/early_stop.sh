#!/usr/bin/env bash
# A stop that comes while the daemon is still starting: procd's SIGTERM lands
# while a start-up step waits on a platform tool (in mesh init, before the bus
# connection; in the driver subscription, with the bus object registered).
# Once the tool answers, the daemon finishes its start-up, runs its ordinary
# shutdown (LED finished, mesh shutdown, bus object gone) and exits 0, as for
# any stop. A tool the daemon runs can itself be stopped by SIGTERM: it does
# not inherit the signals the daemon holds back during start-up.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

P=/var/log/platform-calls
M=/var/log/messages
D='korvex-discovery\[[0-9]+\]: '
SUITES='^\["ostrel","mesh_suites"\]$'
IFNAME5='^\["uci","-q","get","misc\.wireless\.ifname_5G"\]$'
FINISH='^\["lumask","mesh_finish"\]$'

# line_no FILE ERE: the number of the router FILE's first line matching ERE, or 0.
line_no() {
	local n
	n=$(grep -nE -m 1 -- "$2" "$ROOT$1" | cut -d: -f1)
	echo "${n:-0}"
}
# in_order FILE ERE...: each pattern's first line comes after the previous one's.
in_order() {
	local f=$1 prev=0 n
	shift
	for re in "$@"; do
		n=$(line_no "$f" "$re")
		[ "$n" -gt "$prev" ] || { echo "   /$re/ at line $n, not after line $prev"; return 1; }
		prev=$n
	done
}
# held_pids TOOL SUB: the router's live processes running the tool with that
# subcommand (its command line ends with "/TOOL SUB"), this look left out.
held_pids() {
	# shellcheck disable=SC2016 # expanded by the router's shell
	"$RS" exec cap -- sh -c '
		for d in /proc/[0-9]*; do
			[ "${d#/proc/}" = $$ ] && continue
			[ "$(cut -d" " -f3 "$d/stat" 2>/dev/null)" = Z ] && continue
			c=$(tr "\0" " " 2>/dev/null <"$d/cmdline")
			case "$c" in *"/$1 $2 ") echo "${d#/proc/}" ;; esac
		done' sh "$1" "$2"
}
# on_bus: the router's bus objects, one a line.
on_bus() { "$RS" exec cap -- ubus list; }
# blocked_stop_signals PID: the SIGINT or SIGTERM bits of its blocked mask.
blocked_stop_signals() {
	local m
	m=$("$RS" exec cap -- sh -c "grep '^SigBlk:' /proc/$1/status" | awk '{ print $2 }')
	echo $((0x${m:-0} & 0x4002))
}
# boot_held TOOL SUB: a fresh router whose TOOL SUB call is held by a fifo,
# its daemon starting in the background (START_PID).
boot_held() {
	"$RS" down cap >/dev/null 2>&1
	up cap --no-daemon
	ROOT=$("$RS" root cap)
	HOLD=/etc/sim/$1/$2.hold
	"$RS" exec cap -- sh -c "mkdir -p /etc/sim/$1 && mkfifo $HOLD" || {
		echo "FAIL - cannot make $HOLD"
		exit 1
	}
	# Its status is not looked at: the daemon may end before it sees the bus.
	"$RS" start cap >>"$ROUTERSIM_DIR/start.out" 2>&1 &
	START_PID=$!
}
# release: lets the held call go on (bounded: a tool that never opened the
# fifo fails here instead of hanging the test).
release() {
	"$RS" exec cap -- timeout 30 sh -c ": >$HOLD"
}
daemon_status() { cat "$ROOT/var/run/sim/daemon.status" 2>/dev/null; }
# clean_output: the daemon's output holds no sanitizer report (a sanitized build).
clean_output() {
	! grep -Eq 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' \
		"$ROOT/var/log/daemon.out"
}

# --- SIGTERM during a held start-up step ---------------------------------------
#  step                  tool  sub                       held call
CASES=(
	"mesh-init            ostrel mesh_suites             $SUITES"
	"driver-subscription  uci    misc.wireless.ifname_5G $IFNAME5"
)
for c in "${CASES[@]}"; do
	read -r step tool sub held <<<"$c"
	echo "# $step"
	boot_held "$tool" "$sub"
	wait_for cap $P "$held" 20 "$step: start-up waits on the held call"
	# shellcheck disable=SC2016 # expanded by the router's shell
	check "$step: SIGTERM sent while it waits" \
		"$RS" exec cap -- sh -c 'kill -TERM "$(cat /var/run/sim/daemon.pid)"'
	check_eq "$step: the daemon has not ended while the call is held" "" "$(daemon_status)"
	check "$step: the held call is released" release
	wait_for cap /var/run/sim/daemon.status '^[0-9]+$' 30 "$step: the daemon ends once the call answers"
	check_eq "$step: exit status of an ordinary stop" 0 "$(daemon_status)"
	check "$step: start-up finished in order, then the LED was set finished" in_order $P \
		"$SUITES" "$IFNAME5" "$FINISH"
	check "$step: mesh shutdown ran after mesh init" in_order $M \
		"daemon\\.info ${D}support mesh_ver4, do korvex_mesh_init\$" \
		"daemon\\.info ${D}support mesh_ver4, do korvex_mesh_deinit\$"
	objs=$(on_bus)
	check_match "$step: the bus answers" '^qv_info_sync_mqtt$' "$objs"
	check_not "$step: the daemon's object is gone from it" grep -qx korvex-discovery <<<"$objs"
	check "$step: no sanitizer report" clean_output
	wait "$START_PID"
done

# --- a held tool stops on SIGTERM; the daemon goes on --------------------------
echo "# tool-killable"
boot_held ostrel mesh_suites
wait_for cap $P "$SUITES" 20 "the mesh-suites call is held"
PIDS=$(held_pids ostrel mesh_suites)
check "the held call has processes" [ -n "$PIDS" ]
for pid in $PIDS; do
	check_eq "process $pid of the held call blocks neither SIGINT nor SIGTERM" 0 \
		"$(blocked_stop_signals "$pid")"
done
# shellcheck disable=SC2086 # one word per PID
check "SIGTERM sent to the held call" "$RS" exec cap -- kill -TERM $PIDS
wait_for cap $P "$IFNAME5" 20 "the daemon went on with its start-up"
check_eq "no process of the held call is left" "" "$(held_pids ostrel mesh_suites)"
wait "$START_PID"
check_match "the daemon is on the bus" '^korvex-discovery$' "$(on_bus)"
check_eq "a stop of the running daemon ends it as before" 0 "$("$RS" stop cap)"
check "no sanitizer report" clean_output
finish
