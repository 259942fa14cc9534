#!/usr/bin/env bash
# The daemon's log when the router's syslogd is missing for a while: a daemon
# started while no syslogd serves /dev/log, and one whose syslogd restarted
# (its connection to the old socket is stale), both have their next lines in
# /var/log/messages once syslogd is back. A wait on the log of a router
# without syslogd says so. And `up` starts the daemon only once syslogd
# serves /dev/log: its first line is there.
. "$(dirname "$0")/lib.sh"
require_sim

# quiet CMD...: CMD's status, its output dropped.
quiet() { "$@" >/dev/null; }

up cap
CAP=$("$RS" root cap)
check "the daemon's first line, logged at its start, reached the log" \
	quiet "$RS" wait cap /var/log/messages 'daemon\.info korvex-discovery\[[0-9]+\]: support mesh_ver4, do korvex_mesh_init' --timeout 5

# syslogd_stop / syslogd_start: the router's syslogd ended, and started again
# as the boot starts it (once its socket exists it receives).
syslogd_stop() {
	"$RS" exec cap -- sh -c 'p=$(pidof syslogd) && kill $p && while pidof syslogd >/dev/null; do sleep 0.01; done'
}
syslogd_start() {
	"$RS" exec cap -- sh -c 'rm -f /dev/log; syslogd -n -O /var/log/messages </dev/null >>/var/log/syslogd.out 2>&1 &
		i=0; while ! test -S /dev/log; do i=$((i + 1)); [ $i -le 1000 ] || exit 1; sleep 0.01; done'
}
# probe MAC: a candidate whose key the driver does not have: the daemon logs
# "get pubkey for MAC from kernel failed!" (priority 3).
probe() {
	"$RS" wifi cap probe --mac "$1" --rssi 60 --node-type 1 --ssid mesh --model KX1 --mesh-ver 4 >/dev/null
}
pubkey_line() { echo "daemon\.err korvex-discovery\[$pid\]: get pubkey for $1 from kernel failed!"; }

# 1. The daemon starts while nobody serves /dev/log.
check_eq "the daemon stops" 0 "$("$RS" stop cap)"
check "syslogd stops" syslogd_stop
out=$("$RS" wait cap /var/log/messages 'never logged' --timeout 0.2 2>&1)
check_match "a wait on the log of a router without syslogd says why it waits in vain" \
	'no syslogd runs in cap' "$out"
check "the daemon starts without syslogd" "$RS" start cap
pid=$("$RS" exec cap -- cat /var/run/sim/daemon.pid)
# Its start line is logged before its bus object (which start waits for).
check_eq "its start line went nowhere" 0 \
	"$(grep -c "korvex-discovery\[$pid\]: support mesh_ver4" "$CAP/var/log/messages")"
probe 02:11:22:33:44:01
check "syslogd starts again" syslogd_start
probe 02:11:22:33:44:02
check "a daemon started without syslogd: its next line reaches the log" \
	quiet "$RS" wait cap /var/log/messages "$(pubkey_line 02:11:22:33:44:02)" --timeout 5

# 2. syslogd restarts under the running daemon.
check "syslogd stops under the daemon" syslogd_stop
check "and starts again" syslogd_start
probe 02:11:22:33:44:03
check "a daemon whose syslogd restarted: its next line reaches the log" \
	quiet "$RS" wait cap /var/log/messages "$(pubkey_line 02:11:22:33:44:03)" --timeout 5
check_eq "two restarts of syslogd, one line each" 2 "$(grep -c 'syslogd exiting' "$CAP/var/log/messages")"
check "the daemon still answers on its bus" quiet "$RS" exec cap -- ubus call korvex-discovery status
finish
