#!/usr/bin/env bash
# The router's ubusd restarts under a running daemon: the daemon logs the loss
# once, retries quietly, registers its object again and logs the recovery
# once, with its agent list and the button intact; a stop while the bus is
# away still ends cleanly.
# ctest: slow
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

up cap
ROOT=$("$RS" root cap)
SOCK=$ROOT/var/run/ubus.sock
SCAN=$ROOT/var/run/scanrelist
D='korvex-discovery\[[0-9]+\]: '
LOST="^.* daemon\.err ${D}ubus connection lost, reconnecting$"
BACK="^.* daemon\.info ${D}ubus connection restored$"
AGENT=02:aa:bb:cc:dd:01

count_log() { grep -cE "$1" "$ROOT/var/log/messages"; }
daemon_pid() { cat "$ROOT/var/run/sim/daemon.pid"; }
# status_agents: the status call (exit status in $RC), its agents' MACs in $AGENTS.
status_agents() {
	bus_call cap status
	AGENTS=$(reply_json '[a["mac"] for a in r.get("agents", [])]')
}
# wait_count ERE N: waits for the Nth syslog line matching ERE (routersim
# wait sees the first one only), polling as routersim wait does, for 20 s.
wait_count() {
	[ "$2" -gt 1 ] || { wait_log cap "$1" 20; return; }
	local i=0
	while [ "$(count_log "$1")" -lt "$2" ]; do
		i=$((i + 1))
		[ $i -le 400 ] || return 1
		sleep 0.05
	done
}
kill_ubusd() { # SIGNAL
	# Bounded (20 s): a broker that ignores the signal fails the test here.
	"$RS" exec cap -- sh -c "kill -$1 \$(pidof ubusd) && i=0 && while pidof ubusd >/dev/null; do i=\$((i + 1)); [ \$i -le 2000 ] || exit 1; sleep 0.01; done"
}
start_ubusd() {
	"$RS" exec cap -- sh -c '/usr/sbin/ubusd </dev/null >>/var/log/ubusd.out 2>&1 &'
}

"$RS" wifi cap probe --mac $AGENT --rssi 60 --node-type 1 --ssid s1 --model M1 --mesh-ver 4 ||
	bad "probe injection"
status_agents
check_eq "agent listed before the restart" "['02:AA:BB:CC:DD:01']" "$AGENTS"
pid=$(daemon_pid)

# --- a crash of ubusd. Until the real broker is back, a stand-in on its
# socket takes two connection attempts and closes them without a greeting:
# the daemon's retries fail, and they must say nothing.
kill_ubusd KILL || bad "ubusd killed"
if wait_count "$LOST" 1; then ok "loss logged (daemon.err)"; else bad "no loss line"; fi
python3 - "$SOCK" <<'PY' || bad "the daemon did not retry twice while the bus was away"
import os, socket, sys
path = sys.argv[1]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(4)
s.settimeout(20)
for _ in range(2):
    c, _ = s.accept()
    c.close()
s.close()
os.unlink(path)
PY
check_eq "failed retries log nothing" 1 "$(count_log "ubus connection")"
start_ubusd || bad "ubusd started again"
if wait_count "$BACK" 1; then ok "recovery logged (daemon.info)"; else bad "no recovery line"; fi
check_eq "the same daemon process" "$pid" "$(daemon_pid)"
check "the daemon is still running" [ ! -e "$ROOT/var/run/sim/daemon.status" ]
status_agents
check_eq "status answers after the restart" 0 "$RC"
check_eq "agent still listed after the restart" "['02:AA:BB:CC:DD:01']" "$AGENTS"
check_eq "one loss line" 1 "$(count_log "$LOST")"
check_eq "one recovery line" 1 "$(count_log "$BACK")"

# The button works on the new bus connection.
bus_call cap start_mesh
check_eq "start_mesh answers" 0 "$RC"
check_match "scan file names the agent" "\"mac\":\"$(ether_ntoa $AGENT)\"" "$(cat "$SCAN" 2>/dev/null)"

# --- an orderly restart (SIGTERM, socket removed), the broker back at once.
kill_ubusd TERM || bad "ubusd stopped"
if wait_count "$LOST" 2; then ok "second loss logged"; else bad "no second loss line"; fi
start_ubusd || bad "ubusd started again"
if wait_count "$BACK" 2; then ok "second recovery logged"; else bad "no second recovery line"; fi
status_agents
check_eq "status answers after the second restart" 0 "$RC"
check_eq "agent listed after the second restart" "['02:AA:BB:CC:DD:01']" "$AGENTS"
check_eq "loss lines" 2 "$(count_log "$LOST")"
check_eq "recovery lines" 2 "$(count_log "$BACK")"
rm -f "$SCAN"
bus_call cap start_mesh
check_eq "start_mesh answers after the second restart" 0 "$RC"
check_match "scan file written again" "\"mac\":\"$(ether_ntoa $AGENT)\"" "$(cat "$SCAN" 2>/dev/null)"

# --- stopped while the bus is away: a clean exit, and no recovery line.
kill_ubusd KILL || bad "ubusd killed"
if wait_count "$LOST" 3; then ok "third loss logged"; else bad "no third loss line"; fi
check_eq "stop while disconnected" 0 "$("$RS" stop cap)"
check_eq "no recovery without a bus" 2 "$(count_log "$BACK")"
check_eq "the daemon's pid was the same throughout" "$pid" "$(daemon_pid)"
# A sanitizer build's daemon and broker report on their standard output.
for f in daemon.out ubusd.out; do
	if grep -Eq 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' "$ROOT/var/log/$f"; then
		bad "sanitizer report in $f"
		head -n 20 "$ROOT/var/log/$f" | sed 's/^/     /'
	else
		ok "no sanitizer report in $f"
	fi
done

finish_with_logs
