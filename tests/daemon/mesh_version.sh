#!/usr/bin/env bash
# Mesh version and interface name on the command line: mesh init and mesh
# shutdown run (with their two log lines) only for version 4 and later, on
# the -i interface, "wl0" when -i is empty; a missing bus still runs mesh
# shutdown and ends with 255.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

D=/usr/sbin/korvex-discovery
INIT='daemon\.info korvex-discovery\[[0-9]+\]: support mesh_ver4, do korvex_mesh_init$'
DEINIT='daemon\.info korvex-discovery\[[0-9]+\]: support mesh_ver4, do korvex_mesh_deinit$'

up r1 --no-daemon
R1=$("$RS" root r1)

# start ARGS...: the daemon in the background inside r1; its PID in $PID.
start() {
	: >"$R1/var/log/messages"
	: >"$R1/var/log/wifi-ops"
	PID=$("$RS" exec r1 -- sh -c "$D $* >/dev/null 2>&1 & echo \$!")
}

# -i "" is the default interface, and version 4 runs mesh init on it.
start -v 4 -i '""'
check_log r1 "$INIT"
check "the key reaches the driver on wl0" "$RS" wait r1 /var/log/wifi-ops '^\{"op":"set_pubkey","ifname":"wl0",' --timeout 10
"$RS" exec r1 -- kill -TERM "$PID"
check_log r1 "$DEINIT"
check "shutdown empties the driver's join list" "$RS" wait r1 /var/log/wifi-ops '^\{"op":"set_suitmacs","ifname":"wl0","action":3,' --timeout 10
# Gone before the next start: one daemon per router (the instance lock).
"$RS" exec r1 -- sh -c "while kill -0 $PID 2>/dev/null; do sleep 0.05; done"

# Versions below 4, and text that is no number: no mesh init, no driver.
for v in 3 x; do
	start -v "$v"
	"$RS" exec r1 -- sh -c "while ! ubus list | grep -qx korvex-discovery; do sleep 0.05; done"
	"$RS" exec r1 -- kill -TERM "$PID"
	"$RS" exec r1 -- sh -c "while kill -0 $PID 2>/dev/null; do sleep 0.05; done"
	check_not "-v $v: no mesh init line" grep -Eq "support mesh_ver4" "$R1/var/log/messages"
	# Only the event subscription of discovery: no key, no join list.
	check_eq "-v $v: no mesh operation reached the driver" "" "$(grep -v '^{"op":"subscribe",' "$R1/var/log/wifi-ops")"
done

# No bus: mesh init ran, so mesh shutdown still runs; exit 255.
"$RS" exec r1 -- sh -c 'kill $(pidof ubusd)'
rm -f "$R1/var/run/ubus.sock"
: >"$R1/var/log/messages"
"$RS" exec r1 -- "$D" -v 4 -i wl0 >/dev/null 2>&1
check_eq "no bus, version 4: exit 255" 255 "$?"
check_log r1 "$INIT"
check_log r1 'daemon\.err korvex-discovery\[[0-9]+\]: Failed to connect to ubus'
check_log r1 "$DEINIT"

finish_with_logs r1
